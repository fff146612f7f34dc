// Preloaded into korvane by tests: name lookups of names under ".slow.test" hang for a minute (a
// broken DNS server), every other lookup goes to the system as usual.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

using lookup_fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    static const char suffix[] = ".slow.test";
    const std::size_t n = node ? std::strlen(node) : 0;
    if (n >= sizeof suffix - 1 && std::strcmp(node + n - (sizeof suffix - 1), suffix) == 0) {
        sleep(60);
        return EAI_NONAME;
    }
    auto next = reinterpret_cast<lookup_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(node, service, hints, res);
}
