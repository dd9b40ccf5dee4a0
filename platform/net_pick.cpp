// net_pick.cpp - the choice of the address to show for the local network,
// from a list of interface addresses: no system call, one body for every
// platform's form of net.h.
#include <string>

#include "platform/net.h"

namespace {

// Lower ranks are shown first.
int lan_rank(uint32_t a) {
  if ((a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u)) return 0;
  if ((a >> 22) == ((100u << 2) | 1u)) return 1;  // 100.64.0.0/10
  if ((a >> 16) == ((169u << 8) | 254u)) return 3;
  return 2;
}

}  // namespace

int net_pick_lan_address(const net_iface_addr* list, size_t n, std::string& out) {
  const net_iface_addr* best = nullptr;
  for (size_t i = 0; i < n; ++i) {
    const net_iface_addr& e = list[i];
    if (!e.up || e.loopback || (e.addr >> 24) == 127 || e.addr == 0) continue;
    if (!best || lan_rank(e.addr) < lan_rank(best->addr)) best = &e;
  }
  if (!best) return -1;
  const uint32_t a = best->addr;  // host order
  out = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255u) + "." +
        std::to_string((a >> 8) & 255u) + "." + std::to_string(a & 255u);
  return 0;
}
