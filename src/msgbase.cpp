#include "msgbase.h"

#include "sq.h"

int OpenBaseView(const Area_& a, std::unique_ptr<BaseView>* out) {
  switch (a.fmt) {
    case 'S': return SqOpenView(a, out);
    default: return -1;
  }
}
