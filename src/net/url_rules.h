#pragma once
// Address rules that need no network: which hosts are this machine, and
// which addresses may carry a secret or a download (https, or plain http to
// this machine only). Decisions only: nothing is looked up or contacted.
// Thread-safe: no state.
#include <optional>
#include <string>
#include <string_view>

namespace zantrel::net {

// True when `host` is this machine by itself, without a name lookup:
//   - "localhost" or "localhost." in any case;
//   - an IPv4 address in 127.0.0.0/8, in any numeric form the C library
//     reads when it binds or connects ("127.0.0.1", "127.1", "0x7f.1",
//     "2130706433"; libcurl reads URLs' hosts the same way);
//   - the IPv6 loopback ::1, and IPv4-mapped loopback (::ffff:127.0.0.1);
// with or without brackets, and with or without an IPv6 zone ("::1%lo",
// "[::1%25lo]": the zone does not change where the address leads).
// Any other name is not loopback, whatever it resolves to ("localtest.me",
// "127.0.0.1.example.com"); a name is never looked up.
bool is_loopback_host(std::string_view host);

// Why `url` may not be used where only https, or http to this machine, is
// allowed: the address carries a secret or a download that must not travel
// in clear over a network. None when it may be used. The reasons:
//   "not a valid address"
//   "an http address is allowed only on this machine (127.0.0.1, ::1, localhost); use https"
//   "unsupported address scheme \"ftp\" (use https)"
std::optional<std::string> refusal_of_insecure_url(std::string_view url);

}  // namespace zantrel::net
