// Objects made on first use and never destroyed: those that threads still
// running at exit may use (a destructor run at exit would take them away
// from under those threads). Any thread; the first use is thread-safe.
#pragma once

// The one object of type T for Tag, a type of the caller's own (a class
// declared where it is used), so that no two places share an object by
// chance.
template <class T, class Tag>
T& Lasting() {
  static T* const p = new T;
  return *p;
}
