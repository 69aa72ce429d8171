#include "net/name_lookups.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "net/cares_api.h"

namespace zantrel::net {
namespace {

constexpr const char* kNameServersVariable = "ZANTREL_URL_FETCH_NAME_SERVERS";
// Each name server is asked this many times, each time waiting twice as
// long as the time before (c-ares' rule).
constexpr int kTries = 2;

// "ADDRESS" or "ADDRESS:PORT" (an IPv6 address with a port in brackets),
// in c-ares' form with its port; none when it is not one.
std::optional<std::string> name_server(std::string_view entry) {
  std::string_view address = entry, port;
  if (entry.starts_with("[")) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const auto colon = entry.find(':');
    address = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  const auto ip = IpAddress::parse(address);
  if (!ip || (entry.starts_with("[") && !ip->v6)) return std::nullopt;
  int number = 53;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    number = std::atoi(std::string(port).c_str());
    if (number < 1 || number > 65535) return std::nullopt;
  }
  const std::string text = ip->to_string();
  return (ip->v6 ? "[" + text + "]" : text) + ":" + std::to_string(number);
}

// What getaddrinfo would have said (its EAI_ code) for a lookup that ended
// with c-ares' `status`.
int gai_code(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:
      return EAI_NONAME;
    case ARES_ENODATA:
      return EAI_NODATA;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return EAI_AGAIN;
    case ARES_ENOMEM:
      return EAI_MEMORY;
    default:
      return EAI_FAIL;
  }
}

// The lookups' sockets, made close-on-exec as they are made (a program the
// process starts keeps none of them) and non-blocking.
ares_socket_t open_socket(int domain, int type, int protocol, void*) {
  return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int close_socket(ares_socket_t fd, void*) { return ::close(fd); }
int connect_socket(ares_socket_t fd, const sockaddr* address, ares_socklen_t size, void*) {
  return ::connect(fd, address, size);
}
ares_ssize_t receive(ares_socket_t fd, void* data, size_t size, int flags, sockaddr* from, ares_socklen_t* from_size,
                     void*) {
  return ::recvfrom(fd, data, size, flags, from, from_size);
}
ares_ssize_t send_vector(ares_socket_t fd, const iovec* parts, int count, void*) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}
constexpr ares_socket_functions kSockets{open_socket, close_socket, connect_socket, receive, send_vector};

// The name servers of /etc/resolv.conf, counted.
int system_server_count() {
  ares_channel probe = nullptr;
  ares_options none{};
  if (cares::init_options(&probe, &none, 0) != ARES_SUCCESS) return 1;
  ares_addr_port_node* list = nullptr;
  int n = 0;
  if (cares::get_servers_ports(probe, &list) == ARES_SUCCESS)
    for (const ares_addr_port_node* s = list; s; s = s->next) ++n;
  if (list) cares::free_data(list);
  cares::destroy(probe);
  return std::max(1, n);
}

}  // namespace

NameServers NameServers::parse(std::string_view text) {
  NameServers out;
  for (const std::string_view entry : list_entries(text)) {
    const auto server = name_server(entry);
    if (!server) {
      NameServers refuses_all;
      refuses_all.fault = std::string(kNameServersVariable) + ": '" + std::string(entry) +
                          "' is not the address of a name server (ADDRESS or ADDRESS:PORT)";
      return refuses_all;
    }
    out.list += (out.list.empty() ? "" : ",") + *server;
    ++out.count;
  }
  return out;
}

NameLookups::NameLookups(NameServers servers, Watch watch, std::chrono::milliseconds limit)
    : servers_(std::move(servers)), watch_(std::move(watch)), limit_(limit) {}

NameLookups::~NameLookups() {
  // Every lookup's callback runs (as destroyed), its sockets closed.
  for (const auto& channel : channels_) cares::destroy(channel->handle);
  for (const auto& channel : spares_) cares::destroy(channel->handle);
  channels_.clear();
  spares_.clear();
  asked_.clear();
}

NameLookups::Channel* NameLookups::taking(const std::string& group, std::string& why) {
  if (const auto it = taking_.find(group); it != taking_.end() && it->second->held.size() < kMostInChannel)
    return it->second;
  if (!spares_.empty()) {
    channels_.push_back(std::move(spares_.back()));
    spares_.pop_back();
  } else {
    try {
      if (server_count_ == 0) server_count_ = servers_.list.empty() ? system_server_count() : servers_.count;
      auto channel = std::make_unique<Channel>();
      channel->owner = this;
      // Each server asked kTries times, the wait doubling each round: all
      // within the limit.
      const long rounds = (1L << kTries) - 1;
      ares_options o{};
      o.timeout = static_cast<int>(std::max<long>(100, limit_.count() / (rounds * server_count_)));
      o.tries = kTries;
      o.sock_state_cb = &NameLookups::on_socket_state;
      o.sock_state_cb_data = channel.get();
      const int options = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
      if (const int rc = cares::init_options(&channel->handle, &o, options); rc != ARES_SUCCESS) {
        why = cares::strerror(rc);
        return nullptr;
      }
      cares::set_socket_functions(channel->handle, &kSockets, nullptr);
      if (!servers_.list.empty()) {
        if (const int rc = cares::set_servers_ports_csv(channel->handle, servers_.list.c_str()); rc != ARES_SUCCESS) {
          cares::destroy(channel->handle);
          why = cares::strerror(rc);
          return nullptr;
        }
      }
      channels_.push_back(std::move(channel));
    } catch (const std::exception& e) {
      why = e.what();
      return nullptr;
    }
  }
  Channel* channel = channels_.back().get();
  channel->group = group;
  taking_[group] = channel;
  return channel;
}

void NameLookups::look_up(Ticket ticket, const std::string& host, const std::string& group,
                          std::shared_ptr<void> hold) {
  if (servers_.fault) {
    answers_.push_back({ticket, host, {}, *servers_.fault});
    return;
  }
  if (asked_.count(ticket)) return;  // (a ticket given twice: the first goes on)
  std::string why;
  Channel* channel = taking(group, why);
  if (!channel) {
    answers_.push_back({ticket, host, {}, could_not_resolve(host) + " (" + why + ")"});
    return;
  }
  const auto deadline = Clock::now() + limit_;
  Asked& a = asked_.emplace(ticket, Asked{channel, ticket, host, deadline, std::move(hold)}).first->second;
  deadlines_.emplace_back(deadline, ticket);
  ask(a);
  tidy();
}

void NameLookups::ask(Asked& a) {
  a.channel->held.insert(a.ticket);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // In the order the name servers gave: c-ares would sort them by opening
  // and connecting a socket to each, on the loop's thread, thousands for a
  // name of thousands of addresses; libcurl tries each family apart, and a
  // family that cannot be reached fails at once (url_guard.h keeps a few
  // of each).
  hints.ai_flags = ARES_AI_NOSORT;
  // (May answer at once, from /etc/hosts: `a` is not used after.)
  cares::getaddrinfo(a.channel->handle, a.host.c_str(), nullptr, &hints, &NameLookups::on_found, &a);
}

void NameLookups::cancel(Ticket ticket) {
  const auto it = asked_.find(ticket);
  if (it == asked_.end() || it->second.cancelled) return;
  Asked& a = it->second;
  a.cancelled = true;
  if (!a.answered) unneeded(a);
  tidy();
}

void NameLookups::unneeded(Asked& a) {
  Channel& c = *a.channel;
  ++c.unneeded;
  settle(c);
}

void NameLookups::settle(Channel& c) {
  const std::size_t needed = c.held.size() - c.unneeded;
  if (c.unneeded == 0 || c.unneeded <= needed) return;
  // The needed ones, asked again once c-ares has let every lookup of the
  // channel go (nothing of theirs answered meanwhile: a lookup cancelled
  // halfway may be answered with the addresses of one family).
  std::vector<Asked> again;
  for (const Ticket t : c.held) {
    Asked& a = asked_.at(t);
    if (!a.answered && !a.cancelled) again.push_back({&c, t, a.host, a.deadline, std::move(a.hold)});
    a.cancelled = true;
  }
  c.unneeded = c.held.size();
  cares::cancel(c.handle);  // (their callbacks let them go, and c-ares its sockets)
  for (Asked& a : again) {
    const auto [it, fresh] = asked_.try_emplace(a.ticket, std::move(a));
    if (fresh) ask(it->second);
  }
}

void NameLookups::ready(int fd, bool readable, bool writable) {
  const auto it = socket_of_.find(fd);
  if (it == socket_of_.end()) return;
  cares::process_fd(it->second->handle, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
  tidy();
}

void NameLookups::on_time() {
  // c-ares' own time-outs first (asking again, or giving up).
  for (std::size_t i = 0; i < channels_.size(); ++i)
    if (!channels_[i]->held.empty()) cares::process_fd(channels_[i]->handle, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  // Then the lookups' limits.
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const auto it = asked_.find(deadlines_.front().second);
    deadlines_.pop_front();
    if (it == asked_.end() || it->second.answered || it->second.cancelled) continue;
    Asked& a = it->second;
    answer(a, {}, could_not_resolve(a.host, EAI_AGAIN));
    unneeded(a);  // (a may be gone)
  }
  tidy();
}

std::vector<NameLookups::Answer> NameLookups::take_answers() {
  std::vector<Answer> out;
  out.swap(answers_);
  return out;
}

void NameLookups::answer(Asked& a, std::vector<IpAddress> addresses, std::string failure) {
  a.answered = true;
  answers_.push_back({a.ticket, a.host, std::move(addresses), std::move(failure)});
}

void NameLookups::tidy() {
  while (!deadlines_.empty()) {
    const auto it = asked_.find(deadlines_.front().second);
    if (it != asked_.end() && !it->second.answered && !it->second.cancelled) break;
    deadlines_.pop_front();
  }
  for (std::size_t i = 0; i < channels_.size();) {
    Channel& c = *channels_[i];
    if (!c.held.empty()) {
      ++i;
      continue;
    }
    if (const auto it = taking_.find(c.group); it != taking_.end() && it->second == &c) taking_.erase(it);
    std::unique_ptr<Channel> empty = std::move(channels_[i]);
    channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(i));
    empty->group.clear();
    empty->unneeded = 0;
    if (spares_.size() < kSpareChannels) spares_.push_back(std::move(empty));
    else cares::destroy(empty->handle);
  }
  due_.reset();
  if (!deadlines_.empty()) due_ = deadlines_.front().first;
  for (const auto& channel : channels_) {
    timeval tv{};
    if (const timeval* left = cares::timeout(channel->handle, nullptr, &tv)) {
      const auto then = Clock::now() + std::chrono::seconds(left->tv_sec) + std::chrono::microseconds(left->tv_usec);
      if (!due_ || then < *due_) due_ = then;
    }
  }
}

void NameLookups::on_found(void* arg, int status, int, ares_addrinfo* found) {
  auto& a = *static_cast<Asked*>(arg);
  Channel& channel = *a.channel;
  NameLookups& self = *channel.owner;
  std::vector<IpAddress> addresses;
  for (const ares_addrinfo_node* n = found ? found->nodes : nullptr; n; n = n->ai_next) {
    const std::optional<IpAddress> address = IpAddress::of(n->ai_addr);
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
      addresses.push_back(*address);
  }
  if (found) cares::freeaddrinfo(found);
  const bool waited_for = !a.answered && !a.cancelled;
  if (waited_for && status != ARES_EDESTRUCTION && status != ARES_ECANCELLED) {
    if (status == ARES_SUCCESS) self.answer(a, std::move(addresses), "");
    else self.answer(a, {}, could_not_resolve(a.host, gai_code(status)));
  }
  // c-ares lets the lookup go: so does its hold. (Its channel, should it
  // hold no more, is kept or closed once c-ares has returned.)
  if (!waited_for) --channel.unneeded;
  const Ticket ticket = a.ticket;
  channel.held.erase(ticket);
  self.asked_.erase(ticket);  // (a is gone)
}
void NameLookups::on_socket_state(void* data, int fd, int readable, int writable) {
  auto* channel = static_cast<Channel*>(data);
  NameLookups& self = *channel->owner;
  if (readable || writable) self.socket_of_[fd] = channel;
  else self.socket_of_.erase(fd);
  self.watch_(fd, readable != 0, writable != 0);
}

}  // namespace zantrel::net
