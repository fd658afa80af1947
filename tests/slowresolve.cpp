// Preloaded into the server by the end-to-end tests: the reverse lookup of
// 127.0.0.5 takes three seconds and finds nothing, as with a name server that
// does not answer; when it ends it leaves the file slowlookup.done in the
// current directory. The lookup of 127.0.0.7 hangs for 30 seconds, far
// beyond any wait of the server. Every other lookup goes to the C library.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

extern "C" int getnameinfo(const sockaddr* sa, socklen_t salen, char* host, socklen_t hostlen,
                           char* serv, socklen_t servlen, int flags) {
  using Fn = int (*)(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getnameinfo"));
  const in_addr_t a = sa && sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr : 0;
  if (a == htonl(0x7F000005)) {
    sleep(3);
    int fd = open("slowlookup.done", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    return EAI_AGAIN;
  }
  if (a == htonl(0x7F000007)) {
    sleep(30);
    return EAI_AGAIN;
  }
  return real ? real(sa, salen, host, hostlen, serv, servlen, flags) : EAI_FAIL;
}
