/*
 * Turns wildcard listen addresses into concrete ones by asking the system for its interface
 * addresses. expandUnspecified() looks at the first component of each address; a wildcard triggers
 * a fresh interface scan, and each IP found replaces that component while the rest is kept.
 * Results go through addUnique(), so they stay in first-seen order.
 */
#include "p2p/host/interface_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <string>

namespace p2p {

namespace {

// Returns an empty list when getifaddrs() fails; a wildcard address then adds nothing to the
// result.
std::vector<std::string> interfaceIps(bool ipv6) {
  std::vector<std::string> ips;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ips;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface can be listed without an address, and ifa_addr is then null.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    const int family = entry->ifa_addr->sa_family;
    if (!ipv6 && family == AF_INET) {
      // Copied into a real sockaddr_in instead of being read through a cast pointer, which avoids
      // alignment and aliasing trouble.
      sockaddr_in v4{};
      std::copy_n(reinterpret_cast<const char*>(entry->ifa_addr), sizeof v4,
                  reinterpret_cast<char*>(&v4));
      if (inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size()) != nullptr) {
        ips.emplace_back(text.data());
      }
    } else if (ipv6 && family == AF_INET6) {
      sockaddr_in6 v6{};
      std::copy_n(reinterpret_cast<const char*>(entry->ifa_addr), sizeof v6,
                  reinterpret_cast<char*>(&v6));
      if (IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr)) continue;  // unusable without a zone
      if (inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size()) != nullptr) {
        ips.emplace_back(text.data());
      }
    }
  }
  freeifaddrs(list);
  return ips;
}

void addUnique(std::vector<Multiaddr>& out, Multiaddr address) {
  if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
}

}  // namespace

std::vector<Multiaddr> expandUnspecified(const std::vector<Multiaddr>& addresses) {
  std::vector<Multiaddr> result;
  for (const auto& address : addresses) {
    auto parts = address.components();
    const bool v4 =
        !parts.empty() && parts[0].code == proto::kIp4 && parts[0].valueText() == "0.0.0.0";
    const bool v6 = !parts.empty() && parts[0].code == proto::kIp6 && parts[0].valueText() == "::";
    if (!v4 && !v6) {
      addUnique(result, address);
      continue;
    }
    for (const auto& ip : interfaceIps(v6)) {
      auto replaced = parts;
      auto component = Multiaddr::parse(std::string(v6 ? "/ip6/" : "/ip4/") + ip);
      if (!component) continue;
      replaced[0] = component->components()[0];
      auto expanded = Multiaddr::tryFromComponents(replaced);
      if (expanded) addUnique(result, std::move(*expanded));
    }
  }
  return result;
}

}  // namespace p2p
