// Broken on purpose: a call from the core into the front end, declared by hand so that it
// compiles. Linked with the core's library and what that links, it must not link.
#include <cstddef>

size_t linux_tav_tavo_if_queued_total();

int main() { return linux_tav_tavo_if_queued_total() == 0 ? 0 : 1; }
