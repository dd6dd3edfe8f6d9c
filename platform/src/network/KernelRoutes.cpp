// The kernel's routing table over rtnetlink.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "network/NetworkReachability.h"

namespace tavik::platform {

namespace {

// Whether one dumped route is a usable default route of the main table.
bool isDefaultRoute(const nlmsghdr* header) {
    // The type is checked before the payload is cast, and so is the length: header and rtmsg need
    // at least 16 + 12 = 28 bytes.
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // A destination prefix of length 0 matches every address. Requiring RTN_UNICAST leaves out
    // defaults that refuse traffic, such as unreachable or blackhole ones.
    return route->rtm_dst_len == 0 && route->rtm_table == RT_TABLE_MAIN && route->rtm_type == RTN_UNICAST;
}

} // namespace

bool kernelHasDefaultRoute() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // One dump covers IPv4 and IPv6.
    request.route.rtm_family = AF_UNSPEC;
    bool found = false;
    if (::send(fd, &request, request.header.nlmsg_len, 0) == static_cast<ssize_t>(request.header.nlmsg_len)) {
        // Aligned because the bytes are read in place as nlmsghdr.
        alignas(nlmsghdr) std::array<char, 16384> buffer;
        // A dump can span several reads, so only its closing message, an error or a failed read
        // ends the loop; finding a route does not.
        for (bool done = false; !done;) {
            ssize_t length = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0) break;
            auto remaining = static_cast<unsigned>(length);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                // Once true it stays true through the remaining messages.
                found = found || isDefaultRoute(header);
            }
        }
    }
    ::close(fd);
    return found;
}

} // namespace tavik::platform
