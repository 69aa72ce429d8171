// The za-anpr-server program (bench_server.h: started by the bench on
// 127.0.0.1, 4 recognition workers, the fixture models, default settings
// unless said) under cheap floods of its shared budgets, each from many
// loopback addresses (127.0.1.2 and up), a fresh server for each:
//   - chunked: 8 addresses x 64 connections send the head of a chunked
//     POST /api/anpr/binary and 66 KiB of its body, then 1.2 KB/s each;
//   - declared: 130 addresses x 64 bodies declaring 64 KiB (Content-Length)
//     to the same route, trickling 1.3 KB/s each;
//   - pictures: 200 addresses x 2 connections, each uploading a
//     64-megapixel JPEG to /api/anpr/binary again and again, a refusal
//     sent again at once;
//   - heads: 256 addresses x 64 connections each holding an unfinished
//     request head of 62.9 KB (opened again when the server drops one);
//   - slow-heads: 75 addresses x 64 connections (4,800), each sending a
//     request head one byte every 2 s (never whole within the head
//     time-out), opened again at once when the server drops one;
//     slow-heads-capped the same against max_connections 3,840 (what the
//     default makes of an open-file limit of 4,096), and slow-heads-wide
//     from 4,800 addresses x 1 against that cap; in these three a client
//     on 127.0.0.1 also keeps one connection alive, asking for health on it
//     every 500 ms and sending a small JSON POST after every fourth;
//   - trickle: 3,000 addresses x 1 body declaring 1 MiB to the same route
//     that sends 176 KiB at once, then 1.2 KB/s (300 bytes every 250 ms),
//     opened again 5 s after the server ends it;
//   - trickle-fill: the same, its 176 KiB sent at 20 KB/s;
//   - trickle-reopen-at-once: the same as trickle, opened again at once;
//   - trickle-busy: the trickle flood, and 120 addresses x 1 connection
//     sending a 64-megapixel PNG of one grey (about 200 KB) again and again
//     (Connection: close, every 20 ms), which keeps the workers busy;
//   - reaskers: a 16 MiB body budget (body_budget_mb: 16) held by four
//     addresses' unfinished bodies of 4 MiB - 16 KiB (declaring 4 MiB),
//     two addresses opening a connection every 50 ms with a head declaring
//     4 MiB (those not refused kept open, up to 32 each), then two of the
//     four bodies closed;
//   - unread-answers: 1,000 connections (50 addresses x 20, each with a
//     4 KiB receive buffer) ask for GET /docs/assets/swagger-ui-bundle.js
//     and never read;
//   - unread-history: a history of 1,000 reads of four plates each (written
//     through the store before the server starts); 1,000 connections from
//     1,000 addresses, each with a 4 KiB receive buffer, ask for
//     GET /api/history?limit=1000 (about 1.4 MB) and never read;
//   - unread-exports: the same history; 4,000 connections (2,000 addresses
//     x 2) ask for GET /api/history/export/csv?limit=1000 (about 350 KB in
//     two pages) and never read;
//   - dropped-sockets: 2,000 connections (100 addresses x 20, 4 KiB
//     receive buffers) ask for the API-docs bundle and never read, until
//     the server drops them at its write limit (10 s);
//   - unread-watchlist: a watchlist of 10,000 entries (plates of 64
//     characters, labels of 200; a 3.8 MB answer) in a store of its own;
//     2,000 connections (1,000 addresses x 2) ask for GET /api/watchlist
//     and never read;
//   - unread-mcp: the history of unread-history; 500 addresses x 2 MCP
//     sessions, each sending one tools/call get_history {"limit": 1000}
//     on a connection of its own (4 KiB receive buffer) and never reading
//     the answer (about 1.2 MB);
//   - unread-mcp-16: the same against connection_threads 16;
//   - pages-at-once: a store of its own with 300 reads of eight plates
//     each; 32 connections of 127.0.0.1 send GET /api/history?limit=1000
//     (and then /api/history/export/json) at once and read their answers
//     whole, one after the other;
//   - costly-pages: the history of unread-history; 200 addresses x 1
//     kept-alive connection ask for GET /api/history?limit=1000 and read
//     each answer whole as it comes, asking again at once
//     (tests/fixtures/page_readers.h); costly-pages-16 the same against
//     connection_threads 16; readers-16 the same from 16 addresses (well-
//     behaved readers, for their pages a second);
//   - uncached-pages: a store of its own with 20,000 reads of four plates;
//     2,000 addresses x 1 kept-alive connection ask for
//     GET /api/history?limit=1000&offset=N, N drawn anew below 19,000 for
//     each request (no answer made for another reader serves it), and read
//     each answer whole, asking again at once; uncached-pages-16 the same
//     against connection_threads 16. Meanwhile a client on 127.0.0.1 asks
//     on one kept-alive connection for a 20-row page
//     (GET /api/history?limit=20&offset=N) and a 50-row search
//     (GET /api/history/search?q=FL&limit=50&offset=N) in turn, one
//     request every 0.5 s (each once a second), each waited for up to 40 s;
//   - empty-searches: a store of its own with 61,000 reads of four plates
//     (written with SQLite directly); 50 addresses x 1 kept-alive
//     connection ask for GET /api/history/search?q=QQZZ&limit=1&offset=N,
//     which finds nothing and reads every row, N drawn anew below
//     1,000,000 (no answer made for another serves it), asking again as
//     soon as each answer is whole; meanwhile the client of uncached-pages
//     (offsets below 1,000); empty-searches-16 the same against
//     connection_threads 16;
//   - alert-marks: a store of its own with 1,000,000 unread watchlist
//     alerts (written with SQLite directly, afresh for each run); 50
//     addresses x 1 kept-alive connection send POST /api/alerts/read, again
//     as soon as each is answered; from their start a client on 127.0.0.1
//     uploads the 330 KB JPEG every 0.5 s (or once the last is answered),
//     twice --seconds times (15 at least), and on another connection asks
//     for GET /api/history?limit=20 as often: the changes' answers by
//     status, each upload's time and whether its detection was stored
//     (its answer's detection_id), the pages' times, health and the
//     server's processor time;
//   - export-floods: the store of empty-searches; a client on 127.0.0.2
//     exports GET /api/history/export/csv whole (22 MB) alone, twice;
//     then 50 addresses x 1 kept-alive connection export it back to back,
//     reading each export as fast as it comes, and once they have read an
//     export and a half each a client on 127.0.0.1 exports it three times,
//     one after the other: the times of its exports alone and among the
//     exporters, whether their bytes are the same, the bytes the exporters
//     read a second, health and the server's processor time;
// and the floods of tests/fixtures/budget_floods.h, the shapes
// test_server_floods drives:
//   - trickle-reopen-half-second: the trickle flood opened again 0.5 s
//     after the server ends a body; trickle-256k-reopen-half-second the
//     same with 256 KiB at once (750 MiB in all);
//   - trickle-large-heads: the trickle flood, each body behind a head padded
//     with header lines to about 60 KB;
//   - padded-chunks: 6 addresses x 1 chunked body sending 85.3 MiB of data
//     at once (the budget and 64 KiB), then every 250 ms five chunks of 60
//     bytes whose lines are padded with an extension (68 KB/s on the wire,
//     1.2 KB/s of data), opened again 0.5 s after being ended;
//     padded-chunks-16mb: 4 such bodies of 4 MiB - 64 KiB against
//     body_budget_mb: 16;
//   - large-bursts: 8 addresses x 1 body declaring 100 MiB that sends
//     64 MiB at once (512 MiB in all), then a burst of 90 KB every 2 s
//     (45 KB/s on average), opened again 0.5 s after being ended;
//   - fast-holders-16mb: body_budget_mb: 16; 4 addresses x 1 chunked body
//     that sends 3.5 MiB of data at once, then 80 KB/s until it passes its
//     client's share, opened again 0.5 s after being ended;
//   - declared-paced: the declared flood (130 x 64), against which the
//     client also sends the paced uploads of the trickle floods;
//   - nearly-done: 700 addresses x 1 body declaring 1 MiB that sends all of
//     it but its last 16 KiB at once, then 2 KB/s, opened again at once
//     when answered;
//   - soon-done: body_budget_mb 512 (set, as the default is); 600
//     addresses x 1 body declaring 1 MiB that sends all of it but its last
//     3 KiB at once, then 1 KiB/s, posted again as soon as answered (a few
//     hundred bodies end, and as many begin, every second);
//   - batch-pictures: body_budget_mb 512; 8 addresses x 2 connections post
//     batches of 100 of the 330 KB photo, again as soon as answered (after
//     its Retry-After when refused);
//   - slow-neighbour: trickle-256k-reopen-half-second, and on 127.0.0.1
//     itself a neighbour's 2 connections, each sending a head declaring
//     1 MiB and one byte, closed 1.5 s after being opened and opened again
//     at once (the client's paced and full-speed uploads share its
//     address);
//   - closed-early: 64 addresses x 2 connections, each sending a head
//     declaring 8 MiB and 4 MiB of its body at once, reset by the flood
//     0.8 s after being opened and opened again at once;
//   - small-bodies: 100 addresses x 28 connections, each sending a body
//     declaring 192 KiB, 16 KiB at once, then 20 KB/s, opened again at
//     once when answered; small-nearly-done: the same sending 176 KiB at
//     once, then 1.2 KB/s (each body cheaper than the paced uploads, each
//     address sixteen times their bytes);
//   - slow-watchlist-64mb, slow-watchlist-128mb-one-address and
//     slow-watchlist-128mb: the watchlist of unread-watchlist (a store of
//     its own); 4 addresses (1) x 64 connections, each with a 4 KiB receive
//     buffer, ask for GET /api/watchlist and read it at 1 KB/s, each asking
//     again a second after the server ends its connection, against
//     body_budget_mb 64 (128); meanwhile a client on 127.0.0.1 reads the
//     same answer whole and uploads the photo five times honouring
//     Retry-After: the statuses the readers' answers began with, how many
//     the server reset, the server's peak resident size and processor
//     time;
//   - doubling-client: body_budget_mb: 16; 96 addresses upload an 8000 x
//     8000 JPEG (about 2 MB) again and again, each back exactly at its
//     Retry-After when refused; once they have had as many pictures
//     answered as there are of them, a client on 127.0.0.1 uploads a
//     12-megapixel photo (about 2 MB) three times, one after the other,
//     waiting its Retry-After after a refusal and doubling its wait after
//     each further one (each wait drawn from [w, 2w)), 60 s each: whether
//     each was answered 200, when, after how many tries and which waits;
//   - photos-again-at-once: 400 addresses x 1 connection upload the 330 KB
//     JPEG at full speed, each again as soon as it is answered (200 or
//     503), which keeps the recognition queue full; once it is, the client
//     on 127.0.0.1 uploads it five times at full speed honouring
//     Retry-After (10 s each), three times paced at 100 KB/s (one request
//     each) and three times paced at 100 KB/s honouring Retry-After (30 s
//     each), while GET /api/health is asked every 0.5 s, each time from a
//     loopback address new to the server (127.0.3.2 and up), within 1 s;
//     the rate the flood's pictures were read at meanwhile.
//   - unread-streams: 128 addresses x 64 connections (8,192, the default
//     cap of event streams) ask for GET /api/events and never read (each
//     opened again at once when the server ends it); beside them 100
//     addresses x 1 connection upload the 330 KB JPEG at full speed, each
//     again as soon as it is answered, so the log writes a line for each
//     picture; once pictures are read, GET /api/health is asked every
//     0.5 s from a loopback address new to the server for the run's time
//     (60 s at least), each within 1 s; the rate the pictures were read
//     at, how often the server ended a stream, and the server's processor
//     time, with its event loop's threads' (http-loop) and its event
//     streams' thread's (http-streams); unread-streams-pictures-only the
//     same without the streams.
//   - photos-at-retry-after: 1,000 addresses x 1 connection upload the
//     330 KB JPEG, each again at once after a 200 and exactly at its
//     Retry-After after a 503; once every one has been refused and as
//     many pictures read as there are addresses, the client on 127.0.0.1
//     uploads it five times honouring Retry-After (60 s each), while
//     health is asked from new addresses: each upload's time and tries,
//     and how many of the flood's pictures were read while it waited.
//   - one-connection-clients: max_connections 1,024; 1,100 addresses x 1
//     connection kept alive, asking GET /api/health on it every 3 s (each
//     at its own phase), opened again at once with its request when the
//     server closes it (fixtures/kept_alive_flood.h); while they run a
//     newcomer asks for health on 127.0.0.1 and for the dashboard page
//     (GET /) every 500 ms, each on a new connection and counted when
//     answered 200 within 1 s, uploads the 330 KB JPEG at full speed
//     honouring Retry-After 5 times (10 s each), then 3 times paced at
//     100 KB/s; the clients' requests a second and the server's processor
//     time are given;
//   - one-connection-clients-ipv6: the same at the default limits (16,384
//     places where the open-file limit allows) from 16,600 IPv6 addresses,
//     each in a /64 of its own in 2001:db8:1::/48, the newcomer's health
//     over IPv6 (::1), its page over IPv4. For it the bench runs in a
//     network namespace of its own (every flood then does), with that
//     /48 routed to the loopback interface, and the server listens on ::.
//   - churn-at-cap: max_connections 64; 200 addresses x 1 connection
//     asking GET /api/health, opened again at once when answered (the
//     flood closes it) or closed (some thousands of new connections a
//     second); beside it clients keeping one connection alive and asking
//     for health on it again 0-20 ms after each answer
//     (tests/fixtures/reusing_client.h): four careful ones as libcurl is
//     (127.0.0.2-5: looking at it before each reuse, and sending a
//     request again once on a new connection when the kept-alive one
//     ended before a byte of its answer), one that looks and does not
//     send again (127.0.0.6), one that does neither (127.0.0.7): what each
//     asked, the answers, the requests lost (met by the end of the
//     connection without a whole answer, on reuse or on a new
//     connection), how often they found their connection closed and sent
//     a request again; the flood's rate and how its connections ended;
//     the server's processor time.
// In the first seven a connection the server answers or closes is opened
// again at once. Meanwhile a well-behaved client on 127.0.0.1, honouring
// Retry-After (waits the seconds a 503 asks for, then sends again):
//   - uploads a 330 KB JPEG to POST /api/anpr/binary 5 times, each counted
//     when answered 200 within 10 s of its first try (10 times in
//     trickle-busy); in the pictures flood then 10 photos of 12 megapixels
//     (about 2 MB, the size of the flood's bodies) the same way, with the
//     time to the first 200; in the pictures and trickle-busy floods a
//     batch of 20 of the 330 KB JPEG to POST /api/anpr/batch within 60 s,
//     and whether every item was read;
//   - in the trickle floods and those of budget_floods.h also sends the
//     same JPEG paced at 30 KB/s (3 times) and at 100 KB/s (3 times), one
//     request each (a slice every 50 ms), beside the full-speed uploads:
//     the status and time of each; in soon-done and batch-pictures also
//     3 times at 30 KB/s from 127.0.0.3, one after the other, each sent
//     again after the Retry-After of a 503 (60 s each): how many were
//     answered 200, after how many tries;
//   - in the first seven sends small JSON POSTs (a watchlist entry, alerts
//     marked read), each once, counted when answered as on the idle server;
//   - probes GET /api/health every 200 ms (answered within 1 s; the worst
//     time is given);
// and the server's peak resident size during the flood is read (VmHWM,
// reset as the flood begins), with its processor time in the trickle
// floods, reaskers and unread-answers; in the floods of the body budget
// also over the idle once warmed (after 8 photos at once, which grows
// the recognition workers to what pictures need).
// unread-answers reads the bytes the kernel holds unsent for the server's
// sockets (/proc/net/tcp, tx_queue of the server port's established
// sockets) and the server's resident size. unread-history and
// unread-exports read the statuses the answers began with, how many
// connections the server reset, the server's peak resident size and
// processor time, health, a client on 127.0.0.1 reading the same answer
// whole meanwhile, and the kernel's send queues of the server's sockets,
// established and no longer established (closed by the server: a socket
// closed behind bytes its client never read stays in FIN_WAIT1 with them),
// as the flood runs and 15 s after it began (past the write limit).
// dropped-sockets reads those queues 15 s and 70 s after the flood began.
// unread-watchlist reads what unread-history does; unread-mcp the same,
// and the well-behaved client's five uploads at full speed honouring
// Retry-After (each within 10 s); pages-at-once how many answers were 200
// and whole, and how long they took; costly-pages how many pages were read
// whole with 200 (and a second) and the other answers, health, three
// uploads paced at 100 KB/s one after the other, and the server's
// processor time, once every reader has had its first page, for at least
// --seconds; uncached-pages the times of that client's pages and searches
// on the idle server and among the readers (median, 90th percentile,
// longest, how many within 1 s and 10 s, and how many of the readers'
// pages were read while each waited, the median), pages read whole a
// second and health.
// And URL fetches, which are not floods but the work itself, paired with
// another build of the program when --vs names one (a fresh server for
// each run, the two builds in turn, ABBA, for --rounds rounds):
//   - url-fetches: 16 addresses x 1 client, each asking POST /api/anpr/url
//     for the 330 KB photo at a URL never asked before (/p<N>.jpg of a
//     picture server on 127.0.0.1 that sends at full speed,
//     fixtures/picture_server.h; ZANTREL_URL_FETCH_ALLOW 127.0.0.1/32),
//     one request after the other on a new connection, for --seconds:
//     the fetches answered 200 a second and the server's processor time
//     per fetch, in all and on its fetch threads (http-fetch before,
//     url-fetch after); url-fetches-large the same from 8 addresses for a
//     picture of 16 MiB (the photo, then zeros); url-fetch-alone one client
//     alone asking for that picture, 3 s after its last fetch was
//     answered (the server idle meanwhile), with the time each fetch took
//     to be answered. Each run's row, then the medians of each build.
// One block of figures per flood.
//
//   bench_server_flood [--server PROGRAM] [--server-env NAME=VALUE]... [--scale F] [--seconds S]
//                      [--only NAME,...] [--vs PROGRAM_B] [--rounds N]
//
// --server drives another build of the program (default: this build's
// za-anpr-server); --server-env sets a variable for the server only (another
// build's LD_LIBRARY_PATH, say; the bench's own libraries stay its own);
// --vs and --rounds pair the URL fetches with another build (default: none,
// 3 rounds);
// --only names the floods to run (default all, in the
// order above); --scale multiplies the first seven floods' addresses
// (default 1: the counts above, cut to what the open-file limit allows,
// which is said); --seconds is the least time each of them runs (default
// 30; the well-behaved client's work may take longer). The server's log
// goes nowhere.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "common/ascii.h"
#include "common/json.h"
#include "fixtures/anpr_models.h"
#include "fixtures/answer_floods.h"
#include "fixtures/busy_history.h"
#include "fixtures/large_history.h"
#include "fixtures/budget_floods.h"
#include "fixtures/crafted_pictures.h"
#include "fixtures/kept_alive_flood.h"
#include "fixtures/loopback_client.h"
#include "fixtures/loopback_flood.h"
#include "fixtures/tcp_send_queues.h"
#include "fixtures/model_service.h"
#include "fixtures/page_readers.h"
#include "fixtures/picture_server.h"
#include "fixtures/private_network.h"
#include "fixtures/reusing_client.h"
#include "fixtures/temp_home.h"
#include "fixtures/unread_streams.h"
#include "net/http_client.h"

using namespace zantrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kWorkers = 4;
const std::string kBoundary = "flood-bench-boundary";
double scale = 1;
int least_seconds = 30;
int open_files = 1024;
std::string server_program = ZANTREL_SERVER_PROGRAM;
process::EnvChanges server_env;  // --server-env
std::string vs_program;          // --vs: the URL fetches paired with this build
int rounds = 3;                  // --rounds

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double mib(long kib) { return static_cast<double>(kib) / 1024; }

std::string head(const std::string& line, const std::string& headers = "") {
  return line + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string form(const char* field, const std::vector<std::string>& files) {
  std::string body;
  for (std::size_t i = 0; i < files.size(); ++i)
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"p" +
            std::to_string(i) + ".jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" + files[i] + "\r\n";
  return body + "--" + kBoundary + "--\r\n";
}

// What a client that honours Retry-After got for a run of requests.
struct Retried {
  int sent = 0, answered = 0, tries = 0;
  double first_answer_s = -1;  // since the run began, when one was answered
  int tries_to_first = 0;
  std::map<std::string, int> refusals;  // "503 <detail>", "no answer: <why>"
  std::string last_body;                // of the last 200
  std::vector<double> answer_s;         // each 200's time since its request's first try

  void add(const Retried& one) {
    sent += one.sent;
    answered += one.answered;
    tries += one.tries;
    for (const auto& [what, n] : one.refusals) refusals[what] += n;
    answer_s.insert(answer_s.end(), one.answer_s.begin(), one.answer_s.end());
    if (!one.last_body.empty()) last_body = one.last_body;
  }
  // "answered in 0.12-0.45 s", or "none answered".
  std::string times_text() const {
    if (answer_s.empty()) return "none answered";
    char t[80];
    std::snprintf(t, sizeof t, "answered in %.2f-%.2f s", *std::min_element(answer_s.begin(), answer_s.end()),
                  *std::max_element(answer_s.begin(), answer_s.end()));
    return t;
  }

  std::string refusal_text() const {
    std::string t;
    for (const auto& [what, n] : refusals) t += (t.empty() ? "" : "; ") + what + " x" + std::to_string(n);
    return t.empty() ? "none" : t;
  }
};

// `count` requests one after the other, each sent again after Retry-After
// until answered 200 or `limit` passed since its first try.
Retried honouring_retry_after(int port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, int count, double limit) {
  Retried out;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    ++out.sent;
    const auto t = Clock::now();
    while (since(t) < limit) {
      http::Request r;
      r.method = "POST";
      r.url = "http://127.0.0.1:" + std::to_string(port) + target;
      r.headers = headers;
      r.body = body;
      r.total_timeout = std::chrono::milliseconds(static_cast<int>(std::max(0.1, limit - since(t)) * 1000));
      r.read_timeout = r.total_timeout;  // a batch's answer may be long in coming
      ++out.tries;
      try {
        const http::Response answer = http::send(r);
        if (answer.status == 200) {
          if (since(t) < limit) {
            ++out.answered;
            out.last_body = answer.body;
            out.answer_s.push_back(since(t));
            if (out.first_answer_s < 0) {
              out.first_answer_s = since(start);
              out.tries_to_first = out.tries;
            }
          }
          break;
        }
        std::string detail = answer.body;
        try {
          detail = parse_json(answer.body).value("detail", answer.body);
        } catch (const std::exception&) {
        }
        ++out.refusals[std::to_string(answer.status) + " \"" + detail.substr(0, 90) + "\""];
        const std::string after = answer.header("retry-after");
        std::this_thread::sleep_for(std::chrono::seconds(after.empty() ? 1 : std::atoi(after.c_str())));
      } catch (const std::exception& e) {
        ++out.refusals["no answer: " + std::string(e.what()).substr(0, 60)];
        break;
      }
    }
  }
  return out;
}

// The small JSON requests and their statuses.
std::vector<int> small_requests(int port, const std::string& tag) {
  std::vector<int> statuses;
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/watchlist", R"({"plate": ")" + tag + R"(", "label": "probe"})"}, {"/api/alerts/read", "{}"}}) {
    http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    r.total_timeout = 5s;
    try {
      statuses.push_back(http::send(r).status);
    } catch (const std::exception&) {
      statuses.push_back(0);
    }
  }
  return statuses;
}

struct SmallTally {
  std::vector<int> idle;
  int sent = 0, as_idle = 0;
  std::map<int, int> seen;
  void add(const std::vector<int>& statuses) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      ++sent;
      as_idle += statuses[i] == idle[i];
      ++seen[statuses[i]];
    }
  }
  std::string text() const {
    std::string s;
    for (const auto& [status, n] : seen) s += (s.empty() ? "" : ", ") + std::to_string(status) + " x" + std::to_string(n);
    return std::to_string(as_idle) + " of " + std::to_string(sent) + " answered as on the idle server (" +
           std::to_string(idle[0]) + ", " + std::to_string(idle[1]) + "); seen: " + s;
  }
};

std::string tally(const std::map<int, int>& m) {
  std::string s;
  for (const auto& [status, n] : m)
    s += (s.empty() ? "" : ", ") + (status ? std::to_string(status) : "closed or reset, no answer read") + " x" +
         std::to_string(n);
  return s.empty() ? "none" : s;
}

// Settings lines as one line of text ("connection_threads: 16").
std::string settings_text(const std::string& settings) {
  std::string text;
  for (const char c : settings) {
    if (c == '\n') text += text.empty() || text.back() == ' ' ? "" : "; ";
    else if (c != ' ' || (!text.empty() && text.back() != ' ' && text.back() != ';')) text += c;
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == ';')) text.pop_back();
  return text;
}

// Addresses of a flood scaled, and cut to what the open-file limit allows.
int addresses(int full, int per_address, std::string& note) {
  int n = std::max(1, static_cast<int>(std::lround(full * scale)));
  const int fit = std::max(1, (open_files - 512) / per_address);
  if (n > fit) {
    note += " (cut from " + std::to_string(n) + " addresses: " + std::to_string(open_files) + " open files)";
    n = fit;
  }
  return n;
}

struct Photos {
  std::string photo;    // about 330 KB
  std::string phone;    // 12 megapixels, about 2 MB
  std::string picture;  // 64 megapixels, about 2 MB
};

// A batch of 20 photos to POST /api/anpr/batch honouring Retry-After
// within `limit` seconds: the line of figures (with the errors of the
// items not read), and whether it was answered 200 with every item read.
std::pair<std::string, bool> batch_of_twenty(int port, const std::string& photo, double limit) {
  const Retried batch = honouring_retry_after(port, "/api/anpr/batch?pretty=false",
                                              {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                                              form("images", std::vector<std::string>(20, photo)), 1, limit);
  int items = 0, read = 0;
  std::map<std::string, int> errors;
  if (batch.answered) {
    try {
      const Json answer = parse_json(batch.last_body);  // kept: the loop reads into it
      for (const Json& item : answer["results"]) {
        ++items;
        if (item.value("success", false)) ++read;
        else ++errors[item.value("error", std::string("?")).substr(0, 90)];
      }
    } catch (const std::exception&) {
    }
  }
  char answered[64] = "not answered 200";
  if (batch.answered) std::snprintf(answered, sizeof answered, "answered 200 after %.1f s", batch.answer_s.back());
  const bool whole = batch.answered && read == 20;
  char line[256];
  std::snprintf(line, sizeof line, "%s; %d tries; items read %d of %d (%s)", answered, batch.tries, read, items,
                whole ? "whole" : "NOT whole");
  std::string text = line;
  if (!errors.empty()) {
    text += "; the items' errors:";
    for (const auto& [what, n] : errors) text += " \"" + what + "\" x" + std::to_string(n);
  }
  return {text + "; refusals: " + batch.refusal_text(), whole};
}

// A client on 127.0.0.1 that keeps one connection alive, as a dashboard
// does: GET /api/health on it every 500 ms and, every fourth time, a small
// JSON POST (alerts marked read) after it, each answered within 1 s or
// missed; after a miss the connection is given up (lost) and opened again.
class KeepAliveProber {
 public:
  explicit KeepAliveProber(int port)
      : thread_([this, port] {
          std::unique_ptr<testkit::RawClient> c;
          auto next = Clock::now();
          for (int round = 0; !stop_; ++round) {
            std::this_thread::sleep_until(next);
            next += 500ms;
            if (!c) c = std::make_unique<testkit::RawClient>(port, "127.0.0.1");
            bool fine = ask(*c, head("GET /api/health?pretty=false HTTP/1.1"), "\"server_id\"", health_);
            if (fine && round % 4 == 3) {
              const std::string body = "{}";
              fine = ask(*c,
                         head("POST /api/alerts/read?pretty=false HTTP/1.1",
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n") +
                             body,
                         "\"marked\"", small_);
            }
            if (!fine) {
              ++lost_;
              c.reset();
            }
          }
        }) {}
  ~KeepAliveProber() { finish(); }
  KeepAliveProber(const KeepAliveProber&) = delete;
  KeepAliveProber& operator=(const KeepAliveProber&) = delete;
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string summary() {
    finish();
    char line[200];
    std::snprintf(line, sizeof line,
                  "%d of %d health probes and %d of %d small POSTs answered within 1 s; the connection lost %d times",
                  health_.answered, health_.asked, small_.answered, small_.asked, lost_);
    return line;
  }

 private:
  struct Tally {
    int asked = 0, answered = 0;
  };
  // Sends `request` on `c` and reads one whole answer holding `expect`.
  static bool ask(testkit::RawClient& c, const std::string& request, const char* expect, Tally& tally) {
    ++tally.asked;
    const std::size_t before = c.got().size();
    if (!c.send(request)) return false;
    c.read(1s, [&](const std::string& got) { return testkit::RawClient::answer_complete(got.substr(before)); });
    const std::string answer = c.got().substr(before);
    const bool fine = testkit::RawClient::answer_complete(answer) && answer.rfind("HTTP/1.1 200", 0) == 0 &&
                      answer.find(expect) != std::string::npos;
    tally.answered += fine;
    return fine;
  }

  std::atomic<bool> stop_{false};
  Tally health_, small_;
  int lost_ = 0;
  std::thread thread_;
};

// One flood against a fresh server (with `settings` in its server
// section), the well-behaved client's work beside it, and the block of
// figures; with `keep_alive_probe`, a KeepAliveProber's too.
void flood(const char* title, testkit::FloodShape shape, const Photos& photos, bool pictures,
           const std::string& settings = {}, bool keep_alive_probe = false) {
  bench::BenchServer server(kWorkers, server_env, settings, server_program);
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", title);
    return;
  }
  const int port = server.port();
  const std::string photo_target = "/api/anpr/binary?pretty=false";
  const std::vector<std::pair<std::string, std::string>> jpeg_type = {{"Content-Type", "image/jpeg"}};
  // Idle figures: one photo, the small requests.
  const auto idle_t = Clock::now();
  const Retried idle_photo = honouring_retry_after(port, photo_target, jpeg_type, photos.photo, 1, 30);
  const double idle_photo_s = since(idle_t);
  SmallTally small;
  small.idle = small_requests(port, "IDLE");
  const long idle_kib = server.rss_kib();

  std::printf("== %s\n", title);
  std::printf("idle server: a photo answered %s in %.2f s", idle_photo.answered ? "200" : "NOT 200", idle_photo_s);
  if (pictures) {
    for (const auto& [what, bytes] : {std::pair{"a 12-megapixel photo", &photos.phone},
                                      std::pair{"a 64-megapixel picture", &photos.picture}}) {
      const auto t = Clock::now();
      const Retried one = honouring_retry_after(port, photo_target, jpeg_type, *bytes, 1, 120);
      std::printf(", %s %s in %.2f s", what, one.answered ? "200" : "NOT 200", since(t));
    }
  }
  std::printf("; RSS %.1f MiB\n", mib(idle_kib));
  std::fflush(stdout);
  server.reset_peak_rss();
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  std::optional<KeepAliveProber> kept_alive;
  if (keep_alive_probe) kept_alive.emplace(port);
  testkit::LoopbackFlood attack(port, shape);
  const double set_up_s = since(start);
  std::this_thread::sleep_for(3s);  // the flood settles: a body is judged once it has had 3 s of its own
  const long settled_kib = server.rss_kib();

  Retried uploads, phones;
  std::string batch_line;
  int small_round = 0;
  const auto probe_t = Clock::now();
  for (int i = 0; i < 5; ++i) {
    uploads.add(honouring_retry_after(port, photo_target, jpeg_type, photos.photo, 1, 10));
    small.add(small_requests(port, "FLOOD" + std::to_string(small_round++)));
  }
  const double uploads_s = since(probe_t);
  if (pictures) {
    phones = honouring_retry_after(port, photo_target, jpeg_type, photos.phone, 10, 10);
    small.add(small_requests(port, "FLOOD" + std::to_string(small_round++)));
    batch_line = batch_of_twenty(port, photos.photo, 60).first;
    small.add(small_requests(port, "FLOOD" + std::to_string(small_round++)));
  }
  while (since(start) < least_seconds) std::this_thread::sleep_for(200ms);
  const std::string health = prober.summary();
  const std::string kept_alive_health = kept_alive ? kept_alive->summary() : "";
  const long peak_kib = server.peak_rss_kib();
  const double ran_s = since(start);
  const int connections = attack.size(), at_start = attack.connected_at_start(), reopened = attack.reopened();
  const std::map<int, int> answers = attack.answers();
  const long end_kib = server.rss_kib();

  std::printf("flood: %d connections, %d took their opening bytes at the start (set up in %.1f s); ran %.1f s; "
              "opened again %d times; the answers that ended them: %s\n",
              connections, at_start, set_up_s, ran_s, reopened, tally(answers).c_str());
  std::printf("photo uploads (%zu bytes, honouring Retry-After, 10 s each): %d of %d answered 200 within 10 s; "
              "%d tries in %.1f s; refusals: %s\n",
              photos.photo.size(), uploads.answered, uploads.sent, uploads.tries, uploads_s,
              uploads.refusal_text().c_str());
  if (pictures) {
    std::printf("12-megapixel photos one after the other (%zu bytes, honouring Retry-After, 10 s each): %d of %d "
                "answered 200 within 10 s; %d tries; ",
                photos.phone.size(), phones.answered, phones.sent, phones.tries);
    if (phones.first_answer_s >= 0)
      std::printf("the first 200 %.1f s after the first try, on try %d; ", phones.first_answer_s, phones.tries_to_first);
    else
      std::printf("no 200 in %d tries; ", phones.tries);
    std::printf("refusals: %s\n", phones.refusal_text().c_str());
    std::printf("batch of 20 photos (POST /api/anpr/batch, honouring Retry-After, 60 s): %s\n", batch_line.c_str());
  }
  std::printf("small JSON POSTs: %s\n", small.text().c_str());
  std::printf("health: %s\n", health.c_str());
  if (kept_alive) std::printf("on one kept-alive connection: %s\n", kept_alive_health.c_str());
  std::printf("server RSS: %.1f MiB idle, %.1f MiB 3 s into the flood, peak %.1f MiB during it (+%.1f MiB), "
              "%.1f MiB at its end\n\n",
              mib(idle_kib), mib(settled_kib), mib(peak_kib), mib(peak_kib - idle_kib), mib(end_kib));
  std::fflush(stdout);
}

std::string chunk(std::size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, 'A') + "\r\n";
}

// The usual tallies of a flood: the statuses of the answers that ended its
// connections.
std::string flood_text(const testkit::LoopbackFlood& f) {
  return std::to_string(f.size()) + " connections, " + std::to_string(f.connected_at_start()) +
         " connected at the start, opened again " + std::to_string(f.reopened()) + " times" +
         (f.closed_by_flood() ? ", closed by the flood itself " + std::to_string(f.closed_by_flood()) + " times" : "") +
         "; the answers that ended them: " + tally(f.answers());
}

// One upload sent from `from` at `rate` bytes a second (a slice every
// 50 ms, never waiting on the socket: what it does not take goes with a
// later slice), as a client on a slow link: its answer and time.
struct Paced {
  int status = 0;
  double seconds = 0;        // from its first byte to its whole answer
  std::string detail;        // of an answer other than 200
  std::string retry_after;   // the value its answer named (empty: none)
};

Paced paced_upload(int port, const std::string& body, double rate, const std::string& from = "127.0.0.1") {
  Paced out;
  const auto t = Clock::now();
  testkit::RawClient c(port, from);
  if (!c.connected()) {
    out.detail = "not connected";
    return out;
  }
  std::string pending = head("POST /api/anpr/binary?pretty=false HTTP/1.1",
                             "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(body.size()) + "\r\n");
  const auto slice = std::max<std::size_t>(1, static_cast<std::size_t>(rate / 20));
  std::size_t handed = 0;
  auto next = Clock::now();
  bool early = false;
  while (handed < body.size() || !pending.empty()) {
    if (handed < body.size()) {
      const std::size_t n = std::min(slice, body.size() - handed);
      pending.append(body, handed, n);
      handed += n;
    }
    while (!pending.empty()) {
      const ssize_t n = ::send(c.fd(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) break;
      pending.erase(0, static_cast<std::size_t>(n));
    }
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {  // answered before the body was whole
      early = true;
      break;
    }
    if (since(t) > 120) break;
    next += 50ms;
    std::this_thread::sleep_until(next);
  }
  c.read(120s, testkit::RawClient::answer_complete);
  out.status = c.status();
  out.seconds = since(t);
  if (out.status != 200) {
    const std::size_t end = c.got().find("\r\n\r\n");
    std::string answer = end == std::string::npos ? c.got() : c.got().substr(end + 4);
    try {
      answer = parse_json(answer).value("detail", answer);
    } catch (const std::exception&) {
    }
    const std::size_t at =
        end == std::string::npos ? std::string::npos : ascii_lower(c.got().substr(0, end)).find("retry-after:");
    if (at != std::string::npos) out.retry_after = c.got().substr(at + 12, c.got().find("\r\n", at) - at - 12);
    out.detail = answer.substr(0, 90) + (early ? " (before the body was whole)" : "") +
                 (at == std::string::npos ? "" : ", Retry-After" + out.retry_after);
  }
  return out;
}

std::string paced_text(const std::vector<Paced>& v) {
  std::string s;
  int ok = 0;
  for (const Paced& p : v) {
    ok += p.status == 200;
    char one[64];
    std::snprintf(one, sizeof one, "%d in %.1f s", p.status, p.seconds);
    s += (s.empty() ? "" : ", ") + std::string(one) + (p.detail.empty() ? "" : " (" + p.detail + ")");
  }
  return std::to_string(ok) + " of " + std::to_string(v.size()) + " answered 200: " + s;
}

// What the kernel holds unsent in the server's established sockets on
// `port` (/proc/net/tcp: local address, remote address, state, then
// "tx_queue:rx_queue" in hexadecimal).
struct SendQueues {
  std::size_t bytes = 0, largest = 0;
  int sockets = 0;
};

SendQueues kernel_send_queues(int port) {
  SendQueues q;
  for (const std::size_t tx : testkit::kernel_send_queues(port)) {
    q.bytes += tx;
    q.largest = std::max(q.largest, tx);
    ++q.sockets;
  }
  return q;
}

// The server's processor time since `from`, as a text.
std::string cpu_text(const bench::BenchServer& server, double from_cpu, double seconds) {
  const double used = server.times().cpu_seconds - from_cpu;
  char t[96];
  std::snprintf(t, sizeof t, "%.1f s of processor time in %.1f s (%.0f %% of one core)", used, seconds,
                seconds > 0 ? 100 * used / seconds : 0.0);
  return t;
}

// A 64-megapixel PNG of one grey: about 200 KB that keeps a worker busy.
std::string huge_png() {
  std::string row(1 + 8000 * 3, '\x80');
  row[0] = '\0';
  std::string rows;
  rows.reserve(row.size() * 8000);
  for (int y = 0; y < 8000; ++y) rows += row;
  return testkit::png_file(8000, 8000, 8, 2, rows);
}

// Health asked every 500 ms, each time from a loopback address that has
// sent nothing before (127.0.3.2 and up: a newcomer), on a connection of
// its own, each answered 200 within 1 s or missed.
class NewcomerProber {
 public:
  explicit NewcomerProber(int port)
      : thread_([this, port] {
          auto next = Clock::now();
          for (int i = 0; !stop_; ++i) {
            const auto t = Clock::now();
            testkit::RawClient c(port, "127.0." + std::to_string(3 + i / 250) + "." + std::to_string(2 + i % 250));
            c.send(head("GET /api/health?pretty=false HTTP/1.1", "Connection: close\r\n"));
            c.read(1s, testkit::RawClient::answer_complete);
            const double took = since(t);
            answered_ += c.status() == 200 && testkit::RawClient::answer_complete(c.got()) && took <= 1.0;
            times_.push_back(took);
            next += 500ms;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~NewcomerProber() { finish(); }
  NewcomerProber(const NewcomerProber&) = delete;
  NewcomerProber& operator=(const NewcomerProber&) = delete;
  std::string summary() {
    finish();
    std::sort(times_.begin(), times_.end());
    char line[200];
    std::snprintf(line, sizeof line, "%d of %zu probes from new addresses answered within 1 s (p50 %.1f ms, "
                  "p90 %.1f ms, max %.1f ms)", answered_, times_.size(),
                  times_.empty() ? 0.0 : times_[times_.size() / 2] * 1000,
                  times_.empty() ? 0.0 : times_[times_.size() * 9 / 10] * 1000,
                  times_.empty() ? 0.0 : times_.back() * 1000);
    return line;
  }

 private:
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> stop_{false};
  int answered_ = 0;
  std::vector<double> times_;
  std::thread thread_;
};

// Uploads paced at `rate` (paced_upload) from `from`, each sent again after
// the Retry-After of a 503 until answered 200 or `limit` seconds passed
// since its first try: how many were answered, and each one's tries and
// time.
std::string paced_honouring_retry_after(int port, const std::string& body, double rate, int count, double limit,
                                        const std::string& from = "127.0.0.1") {
  int answered = 0;
  std::string each;
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    int tries = 0;
    Paced p;
    while (since(t) < limit) {
      ++tries;
      p = paced_upload(port, body, rate, from);
      if (p.status != 503 || p.retry_after.empty()) break;
      std::this_thread::sleep_for(std::chrono::seconds(std::max(1, std::atoi(p.retry_after.c_str()))));
    }
    const bool ok = p.status == 200 && since(t) < limit;
    answered += ok;
    char one[160];
    std::snprintf(one, sizeof one, "%s in %.1f s, %d tries", ok ? "200" : "NOT 200", since(t), tries);
    each += (each.empty() ? "" : "; ") + std::string(one) + (ok || p.detail.empty() ? "" : " (" + p.detail + ")");
  }
  return std::to_string(answered) + " of " + std::to_string(count) + " answered 200: " + each;
}

// 400 addresses x 1 connection upload the 330 KB photo at full speed, each
// again as soon as it is answered, 200 or 503 (Connection: close, opened
// again at the flood's next round of 20 ms): the server's recognition
// queue stays full. The client on 127.0.0.1 then uploads the photo five
// times at full speed honouring Retry-After (10 s each), three times paced
// at 100 KB/s (one request each) and three times paced at 100 KB/s
// honouring Retry-After (30 s each), one after the other, while health is
// asked from a new address every 0.5 s.
void photos_again_at_once(const Photos& photos) {
  bench::BenchServer server(kWorkers, server_env, {}, server_program);
  if (!server.up()) {
    std::printf("== photos-again-at-once\nthe server did not start with its models\n\n");
    return;
  }
  const int port = server.port();
  const std::vector<std::pair<std::string, std::string>> jpeg_type = {{"Content-Type", "image/jpeg"}};
  std::printf("== photos-again-at-once: 400 addresses x 1 connection upload a %zu-byte JPEG to POST "
              "/api/anpr/binary at full speed, each again as soon as it is answered (200 or 503)\n",
              photos.photo.size());
  std::fflush(stdout);
  const long idle_kib = server.rss_kib();
  server.reset_peak_rss();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  testkit::LoopbackFlood flood(
      port, {.addresses = 400,
             .per_address = 1,
             .opening = head("POST /api/anpr/binary HTTP/1.1",
                             "Content-Type: image/jpeg\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(photos.photo.size()) + "\r\n") +
                        photos.photo,
             .round = 20ms,
             .longest = 600s});
  // Until the queue is full: as many pictures refused as there are
  // flooders, and a hundred read (a minute at most).
  const auto count = [&](int status) {
    const auto answers = flood.answers();
    const auto it = answers.find(status);
    return it == answers.end() ? 0 : it->second;
  };
  while ((count(503) < 400 || count(200) < 100) && since(start) < 60) std::this_thread::sleep_for(100ms);
  const double full_s = since(start);
  const int read_before = count(200);
  const auto measure_t = Clock::now();
  NewcomerProber health(port);
  Retried full;
  for (int i = 0; i < 5; ++i)
    full.add(honouring_retry_after(port, "/api/anpr/binary?pretty=false", jpeg_type, photos.photo, 1, 10));
  std::vector<Paced> at_100;
  for (int i = 0; i < 3; ++i) at_100.push_back(paced_upload(port, photos.photo, 100000));
  const std::string at_100_retrying = paced_honouring_retry_after(port, photos.photo, 100000, 3, 30);
  const double measure_s = since(measure_t);
  const int read_during = count(200) - read_before;
  const std::string health_text = health.summary();
  const long peak_kib = server.peak_rss_kib();
  const double ran_s = since(start);
  std::printf("queue full after %.1f s; the client's work took %.1f s, while the flood's pictures were read at "
              "%.1f a second\n",
              full_s, measure_s, measure_s > 0 ? read_during / measure_s : 0.0);
  std::printf("full-speed uploads (honouring Retry-After, 10 s each): %d of %d answered 200 within 10 s (%s); %d tries; "
              "refusals: %s\n",
              full.answered, full.sent, full.times_text().c_str(), full.tries, full.refusal_text().c_str());
  std::printf("paced at 100 KB/s, one request each: %s\n", paced_text(at_100).c_str());
  std::printf("paced at 100 KB/s, honouring Retry-After (30 s each): %s\n", at_100_retrying.c_str());
  std::printf("flood: %s\n", flood_text(flood).c_str());
  std::printf("health: %s\n", health_text.c_str());
  std::printf("server: %s; RSS %.1f MiB idle, peak %.1f MiB (+%.1f MiB)\n\n",
              cpu_text(server, cpu_start, ran_s).c_str(), mib(idle_kib), mib(peak_kib), mib(peak_kib - idle_kib));
  std::fflush(stdout);
}

// 100 addresses x 1 connection upload the 330 KB photo at full speed, each
// again as soon as it is answered (Connection: close), which keeps the
// recognition workers busy and the log writing a line for each picture;
// with `streams`, 128 addresses x 64 connections (8,192, the default cap)
// first ask for GET /api/events and never read a byte (each opened again
// at once when the server ends it). Once the pictures are being read,
// health is asked from a new address every 0.5 s for the run's time (60 s
// at least), each answered within 1 s or missed.
void unread_streams(const char* name, bool streams, const Photos& photos) {
  bench::BenchServer server(kWorkers, server_env, {}, server_program);
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", name);
    return;
  }
  const int port = server.port();
  constexpr int kStreamAddresses = 128, kStreamsEach = 64, kPictureAddresses = 100;
  std::printf("== %s: %s100 addresses x 1 connection upload a %zu-byte JPEG to POST /api/anpr/binary at full speed, "
              "each again as soon as it is answered (200 or 503)\n",
              name,
              streams ? "128 addresses x 64 connections (8,192) ask for GET /api/events and never read (each opened "
                        "again at once when the server ends it); beside them "
                      : "",
              photos.photo.size());
  std::fflush(stdout);
  const long idle_kib = server.rss_kib();
  server.reset_peak_rss();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  std::unique_ptr<testkit::UnreadStreams> unread;
  if (streams) {
    unread = std::make_unique<testkit::UnreadStreams>(
        port, head("GET /api/events HTTP/1.1", "Accept: text/event-stream\r\n"), kStreamAddresses, kStreamsEach,
        kPictureAddresses);
    while (unread->answered() < unread->size() * 9 / 10 && since(start) < 60) std::this_thread::sleep_for(100ms);
    std::printf("streams: %d of %d connected at the start; %d answered after %.1f s\n", unread->opened_at_start(),
                unread->size(), unread->answered(), since(start));
  }
  testkit::LoopbackFlood pictures(
      port, {.addresses = kPictureAddresses,
             .per_address = 1,
             .opening = head("POST /api/anpr/binary HTTP/1.1",
                             "Content-Type: image/jpeg\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(photos.photo.size()) + "\r\n") +
                        photos.photo,
             .round = 20ms,
             .longest = 600s});
  const auto read = [&] {
    const auto answers = pictures.answers();
    const auto it = answers.find(200);
    return it == answers.end() ? 0 : it->second;
  };
  const auto flood_t = Clock::now();
  while (read() < 100 && since(flood_t) < 60) std::this_thread::sleep_for(100ms);
  const double busy_s = since(flood_t);
  const int read_before = read();
  const int reopened_before = unread ? unread->reopened() : 0;
  const double cpu_measure = server.times().cpu_seconds;
  const double loop_measure = bench::thread_cpu_seconds(server.pid(), "http-loop");
  const double streams_measure = bench::thread_cpu_seconds(server.pid(), "http-streams");
  const auto measure_t = Clock::now();
  std::string health_text;
  {
    NewcomerProber health(port);
    std::this_thread::sleep_for(std::chrono::seconds(std::max(least_seconds, 60)));
    health_text = health.summary();
  }
  const double measure_s = since(measure_t);
  const double loop_s = bench::thread_cpu_seconds(server.pid(), "http-loop") - loop_measure;
  const double streams_s = bench::thread_cpu_seconds(server.pid(), "http-streams") - streams_measure;
  const int read_during = read() - read_before;
  const long peak_kib = server.peak_rss_kib();
  std::printf("100 pictures read %.1f s after the pictures began\n", busy_s);
  std::printf("newcomer's health: %s\n", health_text.c_str());
  std::printf("the flood's pictures read at %.1f a second meanwhile; pictures: %s\n",
              measure_s > 0 ? read_during / measure_s : 0.0, flood_text(pictures).c_str());
  if (unread)
    std::printf("streams: %d answered at the end; ended by the server and opened again %d times meanwhile (%d in "
                "all)\n",
                unread->answered(), unread->reopened() - reopened_before, unread->reopened());
  std::printf("server while health was asked: %s; in all: %s; RSS %.1f MiB idle, peak %.1f MiB (+%.1f MiB)\n",
              cpu_text(server, cpu_measure, measure_s).c_str(), cpu_text(server, cpu_start, since(start)).c_str(),
              mib(idle_kib), mib(peak_kib), mib(peak_kib - idle_kib));
  if (loop_measure < 0)
    std::printf("(the program's threads are not named: no figure for its event loop)\n\n");
  else
    std::printf("of which the event loop's threads (http-loop) %.1f s, the event streams' thread (http-streams) %.1f s\n\n",
                loop_s, streams_s);
  std::fflush(stdout);
}

// `addresses` clients (127.0.5.2 and up) each upload the 330 KB photo
// again and again, at once after a 200 and exactly at its Retry-After
// after a 503: the recognition queue stays full and the line of refused
// clients long. Once every client has been refused and as many pictures
// read as there are clients, the client on 127.0.0.1 uploads the photo
// five times honouring Retry-After (60 s each), while health is asked
// from a new address every 0.5 s: each upload's time and tries, and how
// many of the flood's pictures were read while it waited (its fair share
// is one of each client's).
void photos_at_retry_after(const Photos& photos, int addresses) {
  bench::BenchServer server(kWorkers, server_env, {}, server_program);
  if (!server.up()) {
    std::printf("== photos-at-retry-after\nthe server did not start with its models\n\n");
    return;
  }
  const int port = server.port();
  std::printf("== photos-at-retry-after: %d addresses x 1 connection upload a %zu-byte JPEG to POST "
              "/api/anpr/binary at full speed, each again at once after a 200 and exactly at its Retry-After after "
              "a 503\n",
              addresses, photos.photo.size());
  std::fflush(stdout);
  const long idle_kib = server.rss_kib();
  server.reset_peak_rss();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  // From 127.0.5.2 on: the health probes' new addresses (127.0.3.2 and up)
  // stay new.
  testkit::RetryAfterFlood flood(port, addresses, 1000, photos.photo, 600s);
  while ((flood.refused() < addresses || flood.answered() < addresses) && since(start) < 120)
    std::this_thread::sleep_for(100ms);
  const double cycled_s = since(start);
  const int read_before = flood.answered();
  const int refused_before = flood.refused();
  const auto measure_t = Clock::now();
  NewcomerProber health(port);
  Retried full;
  std::string each;
  int most_meanwhile = 0;
  for (int i = 0; i < 5; ++i) {
    const int read_then = flood.answered();
    const Retried one = honouring_retry_after(port, "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}},
                                              photos.photo, 1, 60);
    const int meanwhile = flood.answered() - read_then;
    most_meanwhile = std::max(most_meanwhile, meanwhile);
    char line[160];
    std::snprintf(line, sizeof line, "%s%s in %d tries, %d of the flood's read meanwhile", each.empty() ? "" : "; ",
                  one.answered ? (std::to_string(one.answer_s.front()).substr(0, 5) + " s").c_str() : "NOT 200",
                  one.tries, meanwhile);
    each += line;
    full.add(one);
  }
  const double measure_s = since(measure_t);
  const int read_during = flood.answered() - read_before;
  const int refused_during = flood.refused() - refused_before;
  const std::string health_text = health.summary();
  const long peak_kib = server.peak_rss_kib();
  const double ran_s = since(start);
  std::printf("every client refused and %d pictures read after %.1f s; the client's work took %.1f s, while the "
              "flood's pictures were read at %.1f a second and refused at %.1f a second\n",
              addresses, cycled_s, measure_s, measure_s > 0 ? read_during / measure_s : 0.0,
              measure_s > 0 ? refused_during / measure_s : 0.0);
  std::printf("uploads honouring Retry-After (60 s each): %d of %d answered 200 (%s); %d tries; refusals: %s\n",
              full.answered, full.sent, full.times_text().c_str(), full.tries, full.refusal_text().c_str());
  std::printf("each: %s; at most %d of the flood's pictures read while one waited (%d clients)\n", each.c_str(),
              most_meanwhile, addresses);
  std::printf("flood: %s\n", tally(flood.answers()).c_str());
  std::printf("health: %s\n", health_text.c_str());
  std::printf("server: %s; RSS %.1f MiB idle, peak %.1f MiB (+%.1f MiB)\n\n",
              cpu_text(server, cpu_start, ran_s).c_str(), mib(idle_kib), mib(peak_kib), mib(peak_kib - idle_kib));
  std::fflush(stdout);
}

// A flood of the body budget against a fresh server (with `settings` in
// its server section); with `busy`, 120 addresses keep the workers busy
// with 64-megapixel PNGs beside it. The well-behaved client's work runs
// once `settled` of the flood's connections have sent their opening (two
// minutes at most) and the server has had 5 s of them to judge. The
// server's idle size is read after a photo, and again warmed, after twice
// as many photos at once as it has workers; with `budget_mib`, whether its
// peak stayed within the warmed idle, that budget and 128 MiB.
void budget_flood(const char* name, const std::string& what, const testkit::FloodShape& shape,
                  const std::string& settings, int settled, const std::string* busy_png, const Photos& photos,
                  const std::vector<testkit::FloodShape>& beside = {}, int budget_mib = 0) {
  bench::BenchServer server(kWorkers, server_env, settings, server_program);
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", name);
    return;
  }
  const int port = server.port();
  const std::string photo_target = "/api/anpr/binary?pretty=false";
  const std::vector<std::pair<std::string, std::string>> jpeg_type = {{"Content-Type", "image/jpeg"}};
  const auto idle_t = Clock::now();
  const Retried idle_photo = honouring_retry_after(port, photo_target, jpeg_type, photos.photo, 1, 30);
  const double idle_photo_s = since(idle_t);
  const long idle_kib = server.rss_kib();
  // Warmed: as many photos at once as twice the workers, each of which
  // keeps what it grew for the next picture.
  std::vector<std::thread> warming;
  int warmed = 0;
  std::mutex warmed_mutex;
  for (int i = 0; i < 2 * kWorkers; ++i)
    warming.emplace_back([&] {
      const bool ok = honouring_retry_after(port, photo_target, jpeg_type, photos.photo, 1, 30).answered == 1;
      std::lock_guard lock(warmed_mutex);
      warmed += ok;
    });
  for (std::thread& t : warming) t.join();
  const long warmed_kib = server.rss_kib();
  std::printf("== %s: %s%s\n", name, what.c_str(),
              busy_png ? "; 120 addresses x 1 connection sending a 64-megapixel PNG of one grey again and again" : "");
  std::printf("idle server: a photo answered %s in %.2f s; RSS %.1f MiB; after %d photos at once (%d answered 200) "
              "%.1f MiB (the warmed idle)\n",
              idle_photo.answered ? "200" : "NOT 200", idle_photo_s, mib(idle_kib), 2 * kWorkers, warmed,
              mib(warmed_kib));
  std::fflush(stdout);

  server.reset_peak_rss();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  testkit::LoopbackFlood flood(port, shape);
  std::vector<std::unique_ptr<testkit::LoopbackFlood>> others;
  for (const testkit::FloodShape& other : beside)
    others.push_back(std::make_unique<testkit::LoopbackFlood>(port, other));
  const double set_up_s = since(start);
  while (flood.openings_taken() < settled && since(start) < 120) std::this_thread::sleep_for(200ms);
  const double filled_s = since(start);
  const int taken = flood.openings_taken();
  std::this_thread::sleep_for(5s);
  const long settled_kib = server.rss_kib();
  std::printf("flood set up in %.1f s; %d of %d openings taken after %.1f s (waited for %d), then 5 s\n", set_up_s,
              taken, flood.size(), filled_s, settled);
  std::fflush(stdout);

  std::unique_ptr<testkit::LoopbackFlood> pictures;
  if (busy_png) {
    pictures = std::make_unique<testkit::LoopbackFlood>(
        port, testkit::FloodShape{.addresses = 120,
                                  .per_address = 1,
                                  .opening = head("POST /api/anpr/binary HTTP/1.1",
                                                  "Content-Type: image/png\r\nConnection: close\r\nContent-Length: " +
                                                      std::to_string(busy_png->size()) + "\r\n") +
                                             *busy_png,
                                  .round = 20ms,
                                  .longest = 600s});
    std::this_thread::sleep_for(2s);  // the pictures reach the workers
  }

  const auto measure_t = Clock::now();
  Retried full;
  std::vector<Paced> at_30, at_100;
  std::string batch_line;
  bool batch_whole = false;
  std::string honest_line;
  if (!busy_png) {
    std::thread slow([&] {
      for (int i = 0; i < 3; ++i) at_30.push_back(paced_upload(port, photos.photo, 30000));
    });
    // With a budget said, a client of its own (127.0.0.3) that honours
    // Retry-After, as a phone app would.
    std::thread honest([&] {
      if (budget_mib > 0)
        honest_line = paced_honouring_retry_after(port, photos.photo, 30000, 3, 60, "127.0.0.3");
    });
    std::thread quicker([&] {
      for (int i = 0; i < 3; ++i) at_100.push_back(paced_upload(port, photos.photo, 100000));
    });
    for (int i = 0; i < 5; ++i) full.add(honouring_retry_after(port, photo_target, jpeg_type, photos.photo, 1, 10));
    slow.join();
    quicker.join();
    honest.join();
  } else {
    for (int i = 0; i < 10; ++i) full.add(honouring_retry_after(port, photo_target, jpeg_type, photos.photo, 1, 10));
    std::tie(batch_line, batch_whole) = batch_of_twenty(port, photos.photo, 60);
  }
  const double measure_s = since(measure_t);
  const std::string health = prober.summary();
  const long peak_kib = server.peak_rss_kib();
  const double ran_s = since(start);
  const std::string cpu = cpu_text(server, cpu_start, ran_s);

  std::printf("the well-behaved client's work took %.1f s; the flood ran %.1f s\n", measure_s, ran_s);
  if (!busy_png) {
    std::printf("paced at 30 KB/s (%zu bytes): %s\n", photos.photo.size(), paced_text(at_30).c_str());
    std::printf("paced at 100 KB/s: %s\n", paced_text(at_100).c_str());
    if (!honest_line.empty())
      std::printf("paced at 30 KB/s from 127.0.0.3, honouring Retry-After (60 s each): %s\n", honest_line.c_str());
  }
  std::printf("full-speed uploads (honouring Retry-After, 10 s each): %d of %d answered 200 within 10 s (%s); %d tries; "
              "refusals: %s\n",
              full.answered, full.sent, full.times_text().c_str(), full.tries, full.refusal_text().c_str());
  if (busy_png)
    std::printf("batch of 20 photos (POST /api/anpr/batch, honouring Retry-After, 60 s): %s\n", batch_line.c_str());
  std::printf("%s: %s\n", busy_png ? "trickles" : "flood", flood_text(flood).c_str());
  for (const auto& other : others) std::printf("beside it: %s\n", flood_text(*other).c_str());
  if (pictures) std::printf("pictures: %s\n", flood_text(*pictures).c_str());
  std::printf("health: %s\n", health.c_str());
  std::printf("server: %s; RSS %.1f MiB idle, %.1f MiB once the flood had settled, peak %.1f MiB (+%.1f MiB; "
              "+%.1f MiB over the warmed idle)\n",
              cpu.c_str(), mib(idle_kib), mib(settled_kib), mib(peak_kib), mib(peak_kib - idle_kib),
              mib(peak_kib - warmed_kib));
  if (budget_mib > 0)
    std::printf("peak within the warmed idle + the body budget + 128 MiB (%.1f MiB): %s\n", mib(warmed_kib) + budget_mib + 128,
                mib(peak_kib) <= mib(warmed_kib) + budget_mib + 128 ? "yes" : "NO");
  std::printf("\n");
  std::fflush(stdout);
}

// The trickle flood (budget_floods.h): 3,000 addresses x 1 body declaring
// 1 MiB that sends `opening` bytes (at once, or at `fill_rate`) and then
// 300 bytes every 250 ms, opened again `reopen_after` after the server
// ends it; the client's work once nine in ten have sent their opening.
void trickle_flood(const char* name, std::size_t opening, std::size_t fill_rate, std::chrono::milliseconds reopen_after,
                   const std::string* busy_png, const Photos& photos) {
  char what[256];
  std::snprintf(what, sizeof what,
                "3,000 addresses x 1 body declaring 1 MiB (POST /api/anpr/binary), %zu KiB %s, then 300 bytes every "
                "250 ms; opened again %s after the server ends one",
                opening / 1024, fill_rate ? ("at " + std::to_string(fill_rate) + " bytes/s").c_str() : "at once",
                reopen_after.count() == 0      ? "at once"
                : reopen_after.count() % 1000 ? (std::to_string(reopen_after.count()) + " ms").c_str()
                                               : (std::to_string(reopen_after.count() / 1000) + " s").c_str());
  budget_flood(name, what, testkit::trickle_flood_shape(opening, fill_rate, reopen_after, 600s), "", 2700, busy_png,
               photos);
}

// Clients back exactly at their Retry-After (96 addresses uploading an
// 8000 x 8000 JPEG again and again to a 16 MiB budget) and a client that
// doubles its wait after each refusal: three uploads of a 12-megapixel
// photo, one after the other, 60 s each.
void doubling_client(const Photos& photos) {
  bench::BenchServer server(kWorkers, server_env, "  body_budget_mb: 16\n", server_program);
  if (!server.up()) {
    std::printf("== doubling-client\nthe server did not start with its models\n\n");
    return;
  }
  const int port = server.port();
  std::printf("== doubling-client: body_budget_mb 16; %d addresses upload an 8000 x 8000 JPEG (%zu bytes) to POST "
              "/api/anpr/binary again and again, each back exactly at its Retry-After when refused; a client on "
              "127.0.0.1 uploads a 12-megapixel photo (%zu bytes) waiting its Retry-After, then doubling its wait "
              "after each refusal "
              "(each wait drawn from [w, 2w)), three uploads one after the other, 60 s each\n",
              testkit::kRetryAfterFloodAddresses, photos.picture.size(), photos.phone.size());
  std::fflush(stdout);
  const long idle_kib = server.rss_kib();
  server.reset_peak_rss();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  const int n = testkit::kRetryAfterFloodAddresses;
  testkit::RetryAfterFlood reaskers(port, n, 0, photos.picture, 600s);
  while (reaskers.refused() < n && since(start) < 60) std::this_thread::sleep_for(100ms);
  const double refused_s = since(start);
  // Until the flood's clients have come back out of step (as many pictures
  // answered as there are clients; a minute at most).
  while (reaskers.answered() < n && since(start) < 60) std::this_thread::sleep_for(100ms);
  const double cycled_s = since(start);
  std::vector<testkit::DoublingUpload> uploads;
  for (unsigned i = 0; i < 3; ++i)
    uploads.push_back(testkit::upload_doubling_the_wait(port, photos.phone, 60s, 7919 * i));
  const std::map<int, int> answers = reaskers.answers();
  const std::string health = prober.summary();
  const long peak_kib = server.peak_rss_kib();
  const double ran_s = since(start);
  std::printf("the flood's first %d refusals after %.1f s, %d pictures answered after %.1f s\n", n, refused_s, n,
              cycled_s);
  int answered = 0;
  for (const testkit::DoublingUpload& u : uploads) answered += u.answered;
  std::printf("doubling client: %d of %d answered 200 within 60 s\n", answered, static_cast<int>(uploads.size()));
  for (std::size_t i = 0; i < uploads.size(); ++i) std::printf("  upload %zu: %s\n", i + 1, uploads[i].text().c_str());
  std::printf("the flood's answers: %s\n", tally(answers).c_str());
  std::printf("health: %s\n", health.c_str());
  std::printf("server: %s; RSS %.1f MiB idle, peak %.1f MiB (+%.1f MiB)\n\n",
              cpu_text(server, cpu_start, ran_s).c_str(), mib(idle_kib), mib(peak_kib), mib(peak_kib - idle_kib));
  std::fflush(stdout);
}

// A 16 MiB body budget held by four addresses' unfinished bodies, two
// addresses asking again every 50 ms, two of the four bodies closed: five
// uploads honouring Retry-After.
void reaskers(const Photos& photos) {
  constexpr std::size_t KiB = 1024;
  bench::BenchServer server(kWorkers, server_env, "  body_budget_mb: 16\n", server_program);
  if (!server.up()) {
    std::printf("== reaskers\nthe server did not start with its models\n\n");
    return;
  }
  const int port = server.port();
  std::printf("== reaskers: body_budget_mb 16; 4 addresses each holding an unfinished body of 4 MiB - 16 KiB "
              "(declaring 4 MiB); 2 addresses opening a connection every 50 ms with a head declaring 4 MiB "
              "(those not refused kept open, up to 32 each); then 2 of the 4 bodies closed\n");
  std::fflush(stdout);
  const long idle_kib = server.rss_kib();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  std::vector<std::unique_ptr<testkit::RawClient>> hogs;
  const std::string hog_head =
      head("POST /api/anpr/binary HTTP/1.1",
           "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(4 * 1024 * KiB) + "\r\n");
  int hogs_sent = 0;
  for (int i = 0; i < 4; ++i) {
    hogs.push_back(std::make_unique<testkit::RawClient>(port, testkit::flood_address(i)));
    hogs.back()->send_timeout(10s);
    hogs_sent += hogs.back()->send(hog_head + std::string(4 * 1024 * KiB - 16 * KiB, 'A'));
  }
  const double hogs_s = since(start);

  std::atomic<bool> stop{false};
  std::atomic<int> refused_in_flight{0}, opened{0};
  std::mutex mutex;
  std::map<std::string, int> asker_answers;
  int kept_most = 0;
  const std::string ask =
      head("POST /api/anpr/binary HTTP/1.1",
           "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(4 * 1024 * KiB) + "\r\n");
  std::vector<std::thread> askers;
  for (int a = 0; a < 2; ++a)
    askers.emplace_back([&, a] {
      std::vector<std::unique_ptr<testkit::RawClient>> kept;  // what was not refused stays open
      auto next = Clock::now();
      while (!stop) {
        next += 50ms;
        auto c = std::make_unique<testkit::RawClient>(port, testkit::flood_address(10 + a));
        ++opened;
        c->send_timeout(1s);
        c->send(ask);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        c->read(std::max(1ms, left));
        std::string what;
        if (c->status() == 503 && c->got().find("bodies in flight") != std::string::npos) {
          ++refused_in_flight;
          what = "503 bodies in flight";
        } else if (c->status() == 0 && !c->closed()) {
          what = "no answer yet";
        } else {
          what = c->status() ? std::to_string(c->status()) : "closed without an answer";
        }
        {
          std::lock_guard lock(mutex);
          ++asker_answers[what];
          if (what == "no answer yet" && kept.size() < 32) {
            kept.push_back(std::move(c));
            kept_most = std::max(kept_most, static_cast<int>(kept.size()));
          }
        }
        std::this_thread::sleep_until(next);
      }
    });
  while (refused_in_flight <= 10 && since(start) < 30) std::this_thread::sleep_for(50ms);
  const double refused_s = since(start);
  hogs.resize(2);  // two of them end: half the budget is free
  const auto upload_t = Clock::now();
  Retried uploads;
  for (int i = 0; i < 5; ++i)
    uploads.add(honouring_retry_after(port, "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}},
                                      photos.photo, 1, 10));
  const double uploads_s = since(upload_t);
  stop = true;
  for (auto& t : askers) t.join();
  const std::string health = prober.summary();
  const double ran_s = since(start);

  std::printf("the 4 bodies' bytes taken by the server: %d of 4 (in %.1f s); more than 10 asks refused 503 \"bodies in "
              "flight\" after %.1f s; then 2 bodies closed\n",
              hogs_sent, hogs_s, refused_s);
  std::printf("uploads (%zu bytes, honouring Retry-After, 10 s each): %d of %d answered 200 within 10 s (%s); "
              "%d tries in %.1f s; refusals: %s\n",
              photos.photo.size(), uploads.answered, uploads.sent, uploads.times_text().c_str(), uploads.tries,
              uploads_s, uploads.refusal_text().c_str());
  std::string asked;
  for (const auto& [what, n] : asker_answers) asked += (asked.empty() ? "" : ", ") + what + " x" + std::to_string(n);
  std::printf("askers: %d connections opened; %s; at most %d kept open by one address\n", opened.load(), asked.c_str(),
              kept_most);
  std::printf("health: %s\n", health.c_str());
  std::printf("server: %s; RSS %.1f MiB idle, %.1f MiB at the end\n\n", cpu_text(server, cpu_start, ran_s).c_str(),
              mib(idle_kib), mib(server.rss_kib()));
  std::fflush(stdout);
}

// 1,000 connections ask for the API-docs bundle and never read.
void unread_answers() {
  constexpr int kConnections = 1000;
  bench::BenchServer server(kWorkers, server_env, {}, server_program);
  if (!server.up()) {
    std::printf("== unread-answers\nthe server did not start with its models\n\n");
    return;
  }
  const int port = server.port();
  std::printf("== unread-answers: 1,000 connections (50 addresses x 20, receive buffer 4096) GET "
              "/docs/assets/swagger-ui-bundle.js and never read\n");
  // The bundle's size, read once in full.
  std::size_t bundle = 0;
  try {
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/docs/assets/swagger-ui-bundle.js";
    bundle = http::send(r).body.size();
  } catch (const std::exception&) {
  }
  const long idle_kib = server.rss_kib();
  server.reset_peak_rss();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  const std::string get = "GET /docs/assets/swagger-ui-bundle.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<testkit::RawClient>> readers;
  int connected = 0, sent = 0;
  for (int i = 0; i < kConnections; ++i) {
    readers.push_back(std::make_unique<testkit::RawClient>(port, testkit::flood_address(i / 20), 4096));
    connected += readers.back()->connected();
    sent += readers.back()->connected() && readers.back()->send(get);
  }
  // Until every answer has begun (its client's window full), or their
  // count stops growing for 3 s (a minute at most).
  const auto begun = [&] {
    int n = 0;
    for (const auto& r : readers) {
      int waiting = 0;
      n += r->connected() && ::ioctl(r->fd(), FIONREAD, &waiting) == 0 && waiting > 0;
    }
    return n;
  };
  int answered = 0;
  auto grew_at = Clock::now();
  while (since(start) < 60) {
    const int n = begun();
    if (n > answered) {
      answered = n;
      grew_at = Clock::now();
    }
    if (answered >= sent || since(grew_at) > 3) break;
    std::this_thread::sleep_for(100ms);
  }
  const double begun_s = since(start);
  SendQueues most;
  for (int i = 0; i < 10; ++i) {
    const SendQueues q = kernel_send_queues(port);
    if (q.bytes >= most.bytes) most = q;
    std::this_thread::sleep_for(100ms);
  }
  const long rss_kib = server.rss_kib();
  std::this_thread::sleep_for(15s);
  const SendQueues later = kernel_send_queues(port);
  const long later_kib = server.rss_kib();
  const long peak_kib = server.peak_rss_kib();
  const std::string health = prober.summary();
  const double ran_s = since(start);

  std::printf("bundle %zu bytes; %d connected, %d asked; %d answers begun after %.1f s\n", bundle, connected, sent,
              answered, begun_s);
  std::printf("kernel send queues of the server's sockets (most over 1 s): %.1f MiB in %d sockets (%.1f KiB each on "
              "average, largest %.1f KiB)\n",
              most.bytes / 1048576.0, most.sockets, most.sockets ? most.bytes / 1024.0 / most.sockets : 0.0,
              most.largest / 1024.0);
  std::printf("15 s later: %.1f MiB in %d sockets\n", later.bytes / 1048576.0, later.sockets);
  std::printf("server RSS: %.1f MiB idle, %.1f MiB with the answers unread (+%.1f MiB), %.1f MiB 15 s later, peak "
              "%.1f MiB\n",
              mib(idle_kib), mib(rss_kib), mib(rss_kib - idle_kib), mib(later_kib), mib(peak_kib));
  std::printf("health: %s\n", health.c_str());
  std::printf("server: %s\n\n", cpu_text(server, cpu_start, ran_s).c_str());
  std::fflush(stdout);
}

// The kernel's send queues of the server's sockets in any state but
// established and listening.
SendQueues closed_send_queues(int port) {
  SendQueues q;
  for (const testkit::SocketQueue& s : testkit::socket_send_queues(port)) {
    if (s.state == "01" || s.state == "0A") continue;
    q.bytes += s.bytes;
    q.largest = std::max(q.largest, s.bytes);
    ++q.sockets;
  }
  return q;
}

std::string queues_text(const SendQueues& q) {
  char t[96];
  std::snprintf(t, sizeof t, "%.1f MiB in %d sockets (largest %.1f KiB)", q.bytes / 1048576.0, q.sockets,
                q.largest / 1024.0);
  return t;
}


// An answer read whole from 127.0.0.1 (honouring Retry-After, a few tries
// when the connection is dropped): its body and time, and what it met.
struct WholeRead {
  std::string body;
  double seconds = 0;
  int tries = 0;
  std::string met;
};

WholeRead read_whole(int port, const std::string& target, double limit) {
  WholeRead out;
  const auto t = Clock::now();
  while (since(t) < limit) {
    ++out.tries;
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    r.total_timeout = std::chrono::milliseconds(static_cast<int>(std::max(0.1, limit - since(t)) * 1000));
    r.read_timeout = r.total_timeout;
    try {
      const http::Response answer = http::send(r);
      if (answer.status == 200) {
        out.body = answer.body;
        break;
      }
      out.met += std::to_string(answer.status) + "; ";
      const std::string after = answer.header("retry-after");
      std::this_thread::sleep_for(std::chrono::seconds(after.empty() ? 1 : std::atoi(after.c_str())));
    } catch (const std::exception& e) {
      out.met += std::string(e.what()).substr(0, 60) + "; ";
      if (out.tries >= 5) break;
    }
  }
  out.seconds = since(t);
  return out;
}

// A flood of `connections` clients asking for `target` and never reading,
// against a fresh server (the history of busy reads written before it).
void unread_pages(const char* name, const std::string& target, int connections, int per_address,
                  const std::string& settings = {}) {
  bench::BenchServer server(kWorkers, server_env, settings, server_program);
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", name);
    return;
  }
  const int port = server.port();
  std::printf("== %s: %d connections (%d addresses x %d, receive buffer 4096) GET %s and never read; "
              "default settings (body_budget_mb 512)\n",
              name, connections, (connections + per_address - 1) / per_address, per_address, target.c_str());
  const WholeRead idle = read_whole(port, target, 30);
  const long idle_kib = server.rss_kib();
  server.reset_peak_rss();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  testkit::UnreadClients unread(port, target, connections, per_address);
  const double opened_s = since(start);
  WholeRead during;
  std::thread reader([&] { during = read_whole(port, target, 60); });
  while (unread.reached() < unread.sent() && since(start) < 60) std::this_thread::sleep_for(100ms);
  const double reached_s = since(start);
  reader.join();
  SendQueues most, closed_most;
  for (int i = 0; i < 10; ++i) {
    const SendQueues q = kernel_send_queues(port);
    if (q.bytes >= most.bytes) most = q;
    const SendQueues c = closed_send_queues(port);
    if (c.bytes >= closed_most.bytes) closed_most = c;
    std::this_thread::sleep_for(100ms);
  }
  const long rss_kib = server.rss_kib();
  const std::map<int, int> statuses = unread.statuses();
  while (since(start) < 15) std::this_thread::sleep_for(200ms);
  const SendQueues later = kernel_send_queues(port);
  const SendQueues later_closed = closed_send_queues(port);
  const long later_kib = server.rss_kib();
  const long peak_kib = server.peak_rss_kib();
  const int resets = unread.reset();
  const std::string health = prober.summary();
  const double ran_s = since(start);

  std::printf("the answer on the idle server: %zu bytes in %.2f s\n", idle.body.size(), idle.seconds);
  std::printf("flood: %d asked (opened in %.1f s); every answer begun or connection ended after %.1f s; the answers "
              "began with: %s; the server reset %d connections\n",
              unread.sent(), opened_s, reached_s, tally(statuses).c_str(), resets);
  std::printf("a client on 127.0.0.1 meanwhile: %s in %.2f s, %d tries%s%s\n",
              during.body.empty() ? "NOT read" : during.body == idle.body ? "read whole, the same bytes" : "read, DIFFERENT bytes",
              during.seconds, during.tries, during.met.empty() ? "" : "; met: ", during.met.c_str());
  std::printf("kernel send queues (most over 1 s): established %s; no longer established %s\n",
              queues_text(most).c_str(), queues_text(closed_most).c_str());
  std::printf("15 s after the flood began: established %s; no longer established %s\n", queues_text(later).c_str(),
              queues_text(later_closed).c_str());
  std::printf("server RSS: %.1f MiB idle, %.1f MiB once every answer had begun (+%.1f MiB), %.1f MiB 15 s in, peak "
              "%.1f MiB (+%.1f MiB)\n",
              mib(idle_kib), mib(rss_kib), mib(rss_kib - idle_kib), mib(later_kib), mib(peak_kib),
              mib(peak_kib - idle_kib));
  std::printf("health: %s\n", health.c_str());
  std::printf("server: %s\n\n", cpu_text(server, cpu_start, ran_s).c_str());
  std::fflush(stdout);
}

// 500 addresses x 2 MCP sessions each send one get_history call for 1,000
// detections and never read its answer, while a client on 127.0.0.1
// uploads at full speed honouring Retry-After.
void unread_mcp(const char* name, const std::string& settings, const Photos& photos) {
  bench::BenchServer server(kWorkers, server_env, settings, server_program);
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", name);
    return;
  }
  const int port = server.port();
  std::printf("== %s: 500 addresses x 2 MCP sessions, each sending tools/call get_history {\"limit\": 1000} "
              "on a connection of its own (receive buffer 4096) and never reading; %s\n",
              name, settings.empty() ? "default settings" : settings_text(settings).c_str());
  const auto opening = Clock::now();
  const std::vector<std::string> sessions = testkit::open_mcp_sessions(port, 500, 2);
  const double opened_s = since(opening);
  const long idle_kib = server.rss_kib();
  server.reset_peak_rss();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  testkit::UnreadClients unread(
      port, [&](int i) { return testkit::mcp_tool_call(sessions[i], "get_history", R"({"limit": 1000})"); },
      static_cast<int>(sessions.size()), 2);
  const double sent_s = since(start);
  const Retried uploads = honouring_retry_after(port, "/api/anpr/binary?pretty=false",
                                                {{"Content-Type", "image/jpeg"}}, photos.photo, 5, 10);
  while (unread.reached() < unread.sent() && since(start) < 120) std::this_thread::sleep_for(100ms);
  const double reached_s = since(start);
  const std::map<int, int> statuses = unread.statuses();
  const long peak_kib = server.peak_rss_kib();
  while (since(start) < 15) std::this_thread::sleep_for(200ms);
  const SendQueues later = kernel_send_queues(port), later_closed = closed_send_queues(port);
  const int resets = unread.reset();
  const std::string health = prober.summary();
  const double ran_s = since(start);
  int opened = 0;
  for (const std::string& id : sessions) opened += !id.empty();
  std::printf("%d sessions opened in %.1f s; %d calls sent in %.1f s; every answer begun or connection ended after "
              "%.1f s; the answers began with: %s; the server reset %d connections\n",
              opened, opened_s, unread.sent(), sent_s, reached_s, tally(statuses).c_str(), resets);
  std::printf("uploads at full speed honouring Retry-After: %d of %d within 10 s, %s, %d tries; refusals: %s\n",
              uploads.answered, uploads.sent, uploads.times_text().c_str(), uploads.tries,
              uploads.refusal_text().c_str());
  std::printf("15 s after the flood began: established %s; no longer established %s\n", queues_text(later).c_str(),
              queues_text(later_closed).c_str());
  std::printf("server RSS: %.1f MiB idle, peak %.1f MiB (+%.1f MiB)\n", mib(idle_kib), mib(peak_kib),
              mib(peak_kib - idle_kib));
  std::printf("health: %s\n", health.c_str());
  std::printf("server: %s\n\n", cpu_text(server, cpu_start, ran_s).c_str());
  std::fflush(stdout);
}

// Slow readers of a large answer: `addresses` x `per_address` connections
// ask for `target` and read it at 1 KB/s (SlowReaders), against a fresh
// server with `settings`, while a client on 127.0.0.1 reads the same
// answer whole and uploads a photo five times honouring Retry-After.
void slow_readers(const char* name, const std::string& target, int addresses, int per_address,
                  const std::string& settings, const Photos& photos) {
  bench::BenchServer server(kWorkers, server_env, settings, server_program);
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", name);
    return;
  }
  const int port = server.port();
  std::printf("== %s: %d addresses x %d connections (receive buffer 4096) GET %s and read at 1 KB/s, asking again a "
              "second after the server ends one; settings: %s\n",
              name, addresses, per_address, target.c_str(), settings.c_str());
  const WholeRead idle = read_whole(port, target, 30);
  const long idle_kib = server.rss_kib();
  server.reset_peak_rss();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  testkit::SlowReaders readers(port, target, addresses, per_address, 1000, 600s);
  std::this_thread::sleep_for(3s);
  WholeRead during;
  std::thread reader([&] { during = read_whole(port, target, 60); });
  const Retried uploads = honouring_retry_after(port, "/api/anpr/binary?pretty=false",
                                                {{"Content-Type", "image/jpeg"}}, photos.photo, 5, 10);
  reader.join();
  while (since(start) < least_seconds) std::this_thread::sleep_for(200ms);
  const long end_kib = server.rss_kib();
  const long peak_kib = server.peak_rss_kib();
  const std::string health = prober.summary();
  const double ran_s = since(start);
  std::printf("the answer on the idle server: %zu bytes in %.2f s\n", idle.body.size(), idle.seconds);
  std::printf("readers: %d connections, %d requests sent; answers begun: %s; the server reset %d and closed %d; "
              "%.1f MiB read in all\n",
              readers.size(), readers.asked(), tally(readers.begun()).c_str(), readers.reset(), readers.closed(),
              readers.bytes() / 1048576.0);
  std::printf("a client on 127.0.0.1 meanwhile: %s in %.2f s, %d tries%s%s\n",
              during.body.empty() ? "NOT read" : during.body == idle.body ? "read whole, the same bytes" : "read, DIFFERENT bytes",
              during.seconds, during.tries, during.met.empty() ? "" : "; met: ", during.met.c_str());
  std::printf("uploads at full speed honouring Retry-After: %d of %d within 10 s, %s, %d tries; refusals: %s\n",
              uploads.answered, uploads.sent, uploads.times_text().c_str(), uploads.tries,
              uploads.refusal_text().c_str());
  std::printf("server RSS: %.1f MiB idle, peak %.1f MiB (+%.1f MiB), %.1f MiB at the end\n", mib(idle_kib),
              mib(peak_kib), mib(peak_kib - idle_kib), mib(end_kib));
  std::printf("health: %s\n", health.c_str());
  std::printf("server: %s\n\n", cpu_text(server, cpu_start, ran_s).c_str());
  std::fflush(stdout);
}

// 32 connections of one address ask for a large answer at once and read
// their answers whole, one after the other.
void pages_at_once(const std::string& settings) {
  bench::BenchServer server(kWorkers, server_env, settings, server_program);
  if (!server.up()) {
    std::printf("== pages-at-once\nthe server did not start with its models\n\n");
    return;
  }
  const int port = server.port();
  std::printf("== pages-at-once: 300 reads of 8 plates; 32 connections of 127.0.0.1 ask at once and read one after "
              "the other; default settings\n");
  for (const std::string target : {"/api/history?limit=1000", "/api/history/export/json"}) {
    const WholeRead idle = read_whole(port, target, 30);
    std::vector<std::unique_ptr<testkit::RawClient>> clients;
    for (int i = 0; i < 32; ++i) clients.push_back(std::make_unique<testkit::RawClient>(port));
    const auto start = Clock::now();
    for (const auto& c : clients) c->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::map<int, int> statuses;
    for (const auto& c : clients) {
      c->read(60s, [](const std::string& got) {
        return testkit::RawClient::answer_complete(got) &&
               (got.find("chunked") == std::string::npos || got.rfind("\r\n0\r\n\r\n") == got.size() - 7);
      });
      ++statuses[c->status()];
    }
    std::printf("%s (%zu bytes on the idle server): %s; all read after %.2f s\n", target.c_str(), idle.body.size(),
                tally(statuses).c_str(), since(start));
  }
  std::printf("\n");
  std::fflush(stdout);
}

// A reader from each of `addresses` addresses reads history pages as fast
// as they come, while a client on 127.0.0.1 probes health and uploads at
// 100 KB/s.
void costly_pages(const char* name, int addresses, const std::string& settings, const Photos& photos) {
  bench::BenchServer server(kWorkers, server_env, settings, server_program);
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", name);
    return;
  }
  const int port = server.port();
  std::printf("== %s: %d addresses x 1 kept-alive connection ask for GET /api/history?limit=1000 and read each "
              "answer whole, asking again at once; %s\n",
              name, addresses, settings.empty() ? "default settings" : settings_text(settings).c_str());
  const WholeRead idle = read_whole(port, "/api/history?limit=1000", 30);
  const auto opening = Clock::now();
  testkit::PageReaders readers(port, "/api/history?limit=1000", addresses);
  while (readers.whole() < addresses && since(opening) < 60) std::this_thread::sleep_for(50ms);
  const double first_s = since(opening);
  const std::map<int, int> answers_before = readers.answers();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  std::vector<Paced> uploads;
  for (int i = 0; i < 3; ++i) uploads.push_back(paced_upload(port, photos.photo, 100'000));
  while (since(start) < least_seconds) std::this_thread::sleep_for(200ms);
  const std::string health = prober.summary();
  const double ran_s = since(start);
  std::map<int, int> answers = readers.answers();
  for (const auto& [status, n] : answers_before) answers[status] -= n;
  std::printf("the page on the idle server: %zu bytes in %.2f s\n", idle.body.size(), idle.seconds);
  std::printf("every reader had its first page after %.1f s; then in %.1f s: %d pages read whole with 200 (%.1f a "
              "second), all answers read whole: %s; connections opened again %d\n",
              first_s, ran_s, answers[200], answers[200] / ran_s, tally(answers).c_str(), readers.reopened());
  std::printf("uploads at 100 KB/s, one after the other: %s\n", paced_text(uploads).c_str());
  std::printf("health: %s\n", health.c_str());
  std::printf("server: %s\n\n", cpu_text(server, cpu_start, ran_s).c_str());
  std::fflush(stdout);
}

// The times of a client's answers of one target (ask_in_turn), in words.
std::string timed_text(const std::vector<testkit::TimedAnswer>& all, const std::string& prefix) {
  std::vector<double> times;
  std::vector<int> pages;
  std::map<int, int> statuses;
  for (const testkit::TimedAnswer& a : all) {
    if (a.target.rfind(prefix, 0) != 0) continue;
    times.push_back(a.status == 200 ? a.seconds : 1e9);
    pages.push_back(a.pages_meanwhile);
    ++statuses[a.status];
  }
  if (times.empty()) return "none asked";
  std::sort(times.begin(), times.end());
  std::sort(pages.begin(), pages.end());
  const auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
  const auto secs = [](double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", t);
    return t >= 1e9 ? std::string("none") : std::string(text);
  };
  const auto within = [&](double limit) {
    return static_cast<long>(std::count_if(times.begin(), times.end(), [&](double t) { return t <= limit; }));
  };
  char line[400];
  std::snprintf(line, sizeof line,
                "%zu asked (%s): median %s, p90 %s, longest %s; %ld within 1 s, %ld within 10 s; readers' pages "
                "meanwhile median %d",
                times.size(), tally(statuses).c_str(), secs(at(0.5)).c_str(), secs(at(0.9)).c_str(),
                secs(times.back()).c_str(), within(1), within(10), pages[pages.size() / 2]);
  return line;
}

// What a flood of readers asks for, and how the bench tells of it.
struct ReadFlood {
  const char* store;     // the store's reads, as told
  std::string path;      // what each reader asks for, at offsets drawn anew
  int spread;            // the readers' offsets: below it
  int asked_spread;      // the client's page and search: offsets below it
  const char* finding;   // told after the offsets ("" or "; it finds nothing")
  bool idle_size;        // the idle answer's size is told (a page)
  const char* reader;    // "reader" / "searcher"
  const char* first;     // what each has first ("page" / "answer")
  const char* answered;  // what the flood's 200s are ("pages read whole with 200")
};

// Readers from `addresses` addresses ask for `f.path` at offsets drawn
// anew as fast as they come, while a client on 127.0.0.1 asks for a
// 20-row page and a 50-row search in turn on one kept-alive connection.
void readers_beside(const char* name, int addresses, const std::string& settings, const ReadFlood& f) {
  const std::vector<std::string> asked = {"/api/history?limit=20", "/api/history/search?q=FL&limit=50"};
  bench::BenchServer server(kWorkers, server_env, settings, server_program);
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", name);
    return;
  }
  const int port = server.port();
  std::printf("== %s: %s reads of 4 plates; %d addresses x 1 kept-alive connection ask for GET %s&offset=N (N drawn "
              "below %d%s) and read each answer whole, asking again at once; a client on 127.0.0.1 asks for a 20-row "
              "page and a 50-row search in turn every 0.5 s; %s\n",
              name, f.store, addresses, f.path.c_str(), f.spread, f.finding, settings_text(settings).c_str());
  const WholeRead idle = read_whole(port, f.path + "&offset=777", 30);
  const std::vector<testkit::TimedAnswer> idle_asked =
      testkit::ask_in_turn(port, "127.0.0.1", asked, 6, 200ms, 10s, nullptr, f.asked_spread);
  const auto opening = Clock::now();
  testkit::PageReaders readers(port, f.path, addresses, f.spread);
  while (readers.whole() < addresses && since(opening) < 120) std::this_thread::sleep_for(50ms);
  const double first_s = since(opening);
  const std::map<int, int> answers_before = readers.answers();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  const std::vector<testkit::TimedAnswer> busy_asked =
      testkit::ask_in_turn(port, "127.0.0.1", asked, 2 * least_seconds, 500ms, 40s, &readers, f.asked_spread);
  const std::string health = prober.summary();
  const double ran_s = since(start);
  std::map<int, int> answers = readers.answers();
  for (const auto& [status, n] : answers_before) answers[status] -= n;
  if (f.idle_size)
    std::printf("a 1,000-row page on the idle server: %zu bytes in %.2f s", idle.body.size(), idle.seconds);
  else
    std::printf("a search finding nothing on the idle server: %.3f s", idle.seconds);
  std::printf("; its 20-row page: %s; its search: %s\n", timed_text(idle_asked, asked[0]).c_str(),
              timed_text(idle_asked, asked[1]).c_str());
  std::printf("every %s had its first %s after %.1f s; then in %.1f s: %d %s (%.1f a second), all answers read whole: "
              "%s; connections opened again %d\n",
              f.reader, f.first, first_s, ran_s, answers[200], f.answered, answers[200] / ran_s,
              tally(answers).c_str(), readers.reopened());
  std::printf("20-row pages among the %ss: %s\n", f.reader, timed_text(busy_asked, asked[0]).c_str());
  std::printf("50-row searches among the %ss: %s\n", f.reader, timed_text(busy_asked, asked[1]).c_str());
  std::printf("health: %s\n", health.c_str());
  std::printf("server: %s\n\n", cpu_text(server, cpu_start, ran_s).c_str());
  std::fflush(stdout);
}

// 2,000 readers of 1,000-row pages (20,000 reads in the store).
void uncached_pages(const char* name, int addresses, const std::string& settings) {
  constexpr int kSpread = 19'000;  // offsets below it: full pages of the 20,000 reads
  readers_beside(name, addresses, settings,
                 {.store = "20,000", .path = "/api/history?limit=1000", .spread = kSpread, .asked_spread = kSpread,
                  .finding = "", .idle_size = true, .reader = "reader", .first = "page",
                  .answered = "pages read whole with 200"});
}

// Searchers for what no plate holds in a large store (each search reads
// every row).
void empty_searches(const char* name, int addresses, const std::string& settings) {
  readers_beside(name, addresses, settings,
                 {.store = "61,000", .path = "/api/history/search?q=QQZZ&limit=1", .spread = 1'000'000,
                  .asked_spread = 1'000, .finding = "; it finds nothing", .idle_size = false, .reader = "searcher",
                  .first = "answer", .answered = "searches answered 200"});
}

// 50 addresses mark every alert read again and again on a store of a
// million unread alerts (a store of its own, written afresh), while a
// client on 127.0.0.1 uploads the photo every 0.5 s and, on another
// connection, asks for a 20-row page every 0.5 s.
void alert_marks(const char* name, int addresses, const std::filesystem::path& db, const std::string& photo) {
  std::filesystem::remove(db);
  const auto filling = Clock::now();
  testkit::fill_unread_alerts(db, 1'000'000);
  const double fill_s = since(filling);
  const std::string settings = "storage:\n  database: " + db.string() + "\n";
  bench::BenchServer server(kWorkers, server_env, settings, server_program);
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", name);
    return;
  }
  const int port = server.port();
  std::printf("== %s: 1,000,000 unread alerts (written in %.1f s); %d addresses x 1 kept-alive connection send POST "
              "/api/alerts/read, again as soon as each is answered; from their start a client on 127.0.0.1 uploads "
              "the photo every 0.5 s (or once the last is answered) and asks for a 20-row page every 0.5 s\n",
              name, fill_s, addresses);
  const int uploads = std::max(15, 2 * least_seconds);
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  testkit::PageReaders changes(port, "/api/alerts/read", addresses, 0, "POST");
  bench::HealthProber prober(port);
  std::vector<testkit::TimedAnswer> pages;
  std::thread dashboard([&] {
    pages = testkit::ask_in_turn(port, "127.0.0.1", {"/api/history?limit=20"}, uploads, 500ms, 40s);
  });
  std::vector<double> seconds;
  std::map<std::string, int> outcomes;
  auto next = Clock::now();
  for (int i = 0; i < uploads; ++i) {
    std::this_thread::sleep_until(next);
    next = Clock::now() + 500ms;
    http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/anpr/binary?pretty=false";
    r.headers = {{"Content-Type", "image/jpeg"}};
    r.body = photo;
    r.total_timeout = 60s;
    r.read_timeout = 60s;
    const auto sent = Clock::now();
    try {
      const http::Response answer = http::send(r);
      const Json body = Json::parse(answer.body, nullptr, false);
      const bool kept = answer.status == 200 && body.is_object() && body.contains("detection_id") &&
                        body["detection_id"].is_number_integer();
      seconds.push_back(answer.status == 200 ? since(sent) : 1e9);
      // A picture whose write failed is answered 200 with its error.
      const std::string error = body.is_object() && body.contains("error") && body["error"].is_string()
                                    ? body["error"].get<std::string>()
                                    : answer.body.substr(0, 100);
      ++outcomes[kept ? "200, stored" : std::to_string(answer.status) + ", not stored: " + error];
    } catch (const http::Error& e) {
      seconds.push_back(1e9);
      ++outcomes[e.what()];
    }
  }
  dashboard.join();
  const double ran_s = since(start);
  const std::string health = prober.summary();
  const std::map<int, int> answers = changes.answers();
  std::sort(seconds.begin(), seconds.end());
  const auto at = [&](double q) { return seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(q * seconds.size()))]; };
  std::string kinds;
  for (const auto& [what, n] : outcomes) kinds += (kinds.empty() ? "" : "; ") + what + " x" + std::to_string(n);
  std::printf("in %.1f s: changes answered %s (%.1f a second)\n", ran_s, tally(answers).c_str(),
              changes.whole() / ran_s);
  std::printf("uploads: %d, median %.2f s, p90 %.2f s, longest %.2f s; %s\n", uploads, at(0.5), at(0.9),
              seconds.back(), kinds.c_str());
  std::printf("20-row pages beside: %s\n", timed_text(pages, "/api/history").c_str());
  std::printf("health: %s\n", health.c_str());
  std::printf("server: %s\n\n", cpu_text(server, cpu_start, ran_s).c_str());
  std::fflush(stdout);
}

// Exporters of the whole history, back to back, and a client's own export
// of it, alone and among them.
void export_floods(const char* name, int addresses, const std::string& settings) {
  const std::string path = "/api/history/export/csv";
  bench::BenchServer server(kWorkers, server_env, settings, server_program);
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", name);
    return;
  }
  const int port = server.port();
  std::printf("== %s: 61,000 reads of 4 plates; a client on 127.0.0.2 exports GET %s whole alone (twice); then %d "
              "addresses x 1 kept-alive connection export it back to back, reading each as it comes, and once they "
              "have read an export and a half each a client on 127.0.0.1 exports it three times, one after the "
              "other; %s\n",
              name, path.c_str(), addresses, settings_text(settings).c_str());
  // Alone from an address of its own: what a client has had of the export
  // readers counts until they have been idle a while, and the client on
  // 127.0.0.1 is to have had nothing when the exporters begin.
  const testkit::WholeAnswer first = testkit::read_answer(port, "127.0.0.2", path, 120s);
  const testkit::WholeAnswer alone = testkit::read_answer(port, "127.0.0.2", path, 120s);
  const auto opening = Clock::now();
  testkit::PageReaders exporters(port, path, addresses);
  // An export and a half each (they are served alike).
  const std::uint64_t had = static_cast<std::uint64_t>(addresses) * alone.body.size() * 3 / 2;
  while (exporters.bytes() < had && since(opening) < 600) std::this_thread::sleep_for(50ms);
  const double whole_s = since(opening);
  const std::uint64_t bytes_before = exporters.bytes();
  const std::map<int, int> answers_before = exporters.answers();
  const double cpu_start = server.times().cpu_seconds;
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  std::string among_text;
  bool same = !alone.body.empty();
  for (int i = 0; i < 3; ++i) {
    const testkit::WholeAnswer among = testkit::read_answer(port, "127.0.0.1", path, 600s);
    same = same && among.status == 200 && among.body == alone.body;
    char one[80];
    std::snprintf(one, sizeof one, "%s%.2f s", i ? ", " : "", among.seconds);
    among_text += one;
    if (among.status != 200) among_text += " (answered " + std::to_string(among.status) + ")";
  }
  const std::string health = prober.summary();
  const double ran_s = since(start);
  std::map<int, int> answers = exporters.answers();
  for (const auto& [status, n] : answers_before) answers[status] -= n;
  std::printf("the client's export alone: %zu bytes in %.2f s, then %.2f s\n", alone.body.size(), first.seconds,
              alone.seconds);
  const double bytes_meanwhile = static_cast<double>(exporters.bytes() - bytes_before);
  const int whole_before = answers_before.count(200) ? answers_before.at(200) : 0;
  std::printf("an export and a half each read after %.1f s (the exporters read %.1f MB/s, %d exports whole); the "
              "client's exports among the exporters: %s (%s bytes as alone)\n",
              whole_s, static_cast<double>(bytes_before) / whole_s / 1e6, whole_before, among_text.c_str(),
              same ? "the same" : "NOT the same");
  std::printf("meanwhile, in %.1f s: the exporters read %.1f MB/s, %d exports whole with 200, all answers read whole: "
              "%s; connections opened again %d\n",
              ran_s, bytes_meanwhile / ran_s / 1e6, answers[200], tally(answers).c_str(), exporters.reopened());
  std::printf("health: %s\n", health.c_str());
  std::printf("server: %s\n\n", cpu_text(server, cpu_start, ran_s).c_str());
  std::fflush(stdout);
}

// 2,000 connections ask for the API-docs bundle and never read; the server
// drops them at its write limit.
void dropped_sockets() {
  constexpr int kConnections = 2000;
  bench::BenchServer server(kWorkers, server_env, {}, server_program);
  if (!server.up()) {
    std::printf("== dropped-sockets\nthe server did not start with its models\n\n");
    return;
  }
  const int port = server.port();
  std::printf("== dropped-sockets: %d connections (100 addresses x 20, receive buffer 4096) GET "
              "/docs/assets/swagger-ui-bundle.js and never read; write_timeout 10 s\n",
              kConnections);
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  testkit::UnreadClients unread(port, "/docs/assets/swagger-ui-bundle.js", kConnections, 20);
  while (unread.reached() < unread.sent() && since(start) < 60) std::this_thread::sleep_for(100ms);
  const double reached_s = since(start);
  std::this_thread::sleep_for(1s);
  const SendQueues begun = kernel_send_queues(port);
  while (since(start) < 15) std::this_thread::sleep_for(200ms);
  const SendQueues at_15 = kernel_send_queues(port), closed_15 = closed_send_queues(port);
  while (since(start) < 70) std::this_thread::sleep_for(200ms);
  const SendQueues at_70 = kernel_send_queues(port), closed_70 = closed_send_queues(port);
  const int resets = unread.reset();
  std::printf("%d asked; every answer begun after %.1f s; established then: %s\n", unread.sent(), reached_s,
              queues_text(begun).c_str());
  std::printf("15 s after the flood began: established %s; no longer established %s\n", queues_text(at_15).c_str(),
              queues_text(closed_15).c_str());
  std::printf("70 s after: established %s; no longer established %s\n", queues_text(at_70).c_str(),
              queues_text(closed_70).c_str());
  std::printf("the server reset %d of the connections\n", resets);
  std::printf("health: %s\n\n", prober.summary().c_str());
  std::fflush(stdout);
}

// GET `url` every 500 ms on a thread, each on a new connection, until
// stopped: how many were answered 200 within 1 s, and their times.
class UrlProber {
 public:
  explicit UrlProber(std::string url)
      : thread_([this, url = std::move(url)] {
          auto next = Clock::now();
          while (!stop_) {
            const auto t = Clock::now();
            http::Request r;
            r.url = url;
            r.connect_timeout = 1s;
            r.total_timeout = 1s;
            bool ok = false;
            try {
              ok = http::send(r).status == 200;
            } catch (const std::exception&) {
            }
            ++probes_;
            answered_ += ok && since(t) <= 1.0;
            times_.push_back(since(t));
            next += 500ms;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~UrlProber() { finish(); }
  UrlProber(const UrlProber&) = delete;
  UrlProber& operator=(const UrlProber&) = delete;
  std::string summary() {
    finish();
    std::sort(times_.begin(), times_.end());
    char line[160];
    std::snprintf(line, sizeof line, "%d of %d answered 200 within 1 s (p50 %.1f ms, max %.1f ms)", answered_, probes_,
                  times_.empty() ? 0.0 : times_[times_.size() / 2] * 1000, times_.empty() ? 0.0 : times_.back() * 1000);
    return line;
  }

 private:
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> stop_{false};
  int probes_ = 0, answered_ = 0;
  std::vector<double> times_;
  std::thread thread_;
};

// More clients than the server has connection places, each keeping one
// connection alive and asking for health on it every 3 s (from IPv4
// addresses, or from IPv6 addresses each in a /64 of its own), and a
// newcomer: its health every 500 ms (over IPv6 beside IPv6 clients), the
// dashboard page every 500 ms over IPv4, five photo uploads at full speed
// honouring Retry-After (10 s each), then three paced at 100 KB/s.
void one_connection_clients(const char* name, int clients_wanted, const std::string& settings, bool ipv6,
                            const Photos& photos) {
  std::string note;
  const int n = addresses(clients_wanted, 1, note);
  bench::BenchServer server(kWorkers, server_env, settings, server_program, ipv6 ? "::" : "127.0.0.1");
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", name);
    return;
  }
  const int port = server.port();
  const std::string photo_target = "/api/anpr/binary?pretty=false";
  const std::vector<std::pair<std::string, std::string>> jpeg_type = {{"Content-Type", "image/jpeg"}};
  const Retried idle_photo = honouring_retry_after(port, photo_target, jpeg_type, photos.photo, 1, 30);
  std::printf("== %s: %d %s x 1 connection kept alive, GET /api/health on it every 3 s, opened again when the "
              "server closes it (its request sent at once)%s%s\n",
              name, n, ipv6 ? "IPv6 addresses, each in a /64 of its own in 2001:db8:1::/48," : "addresses",
              settings.empty() ? "" : ("; " + settings.substr(2, settings.size() - 3)).c_str(), note.c_str());
  std::printf("idle server: a photo answered %s\n", idle_photo.answered ? "200" : "NOT 200");
  std::fflush(stdout);

  const auto start = Clock::now();
  testkit::KeptAliveShape shape{.clients = n,
                                .request = head("GET /api/health?pretty=false HTTP/1.1"),
                                .longest = std::chrono::seconds(least_seconds + 600)};
  if (ipv6) shape.address = testkit::ipv6_client_address;
  testkit::KeptAliveFlood clients(port, shape);
  const double set_up_s = since(start);
  while (clients.reopened() == 0 && since(start) < 120) std::this_thread::sleep_for(100ms);
  const double full_s = since(start);
  std::this_thread::sleep_for(3s);
  const double cpu_start = server.times().cpu_seconds;
  const int asked_start = clients.asked();
  const auto measure_t = Clock::now();
  UrlProber health("http://" + std::string(ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port) +
                        "/api/health?pretty=false");
  UrlProber page("http://127.0.0.1:" + std::to_string(port) + "/");
  Retried full;
  for (int i = 0; i < 5; ++i) full.add(honouring_retry_after(port, photo_target, jpeg_type, photos.photo, 1, 10));
  std::vector<Paced> at_100;
  for (int i = 0; i < 3; ++i) at_100.push_back(paced_upload(port, photos.photo, 100000));
  while (since(measure_t) < least_seconds) std::this_thread::sleep_for(200ms);
  const double ran_s = since(measure_t);
  const std::string health_line = health.summary();
  const std::string page_line = page.summary();
  const double asked_per_s = (clients.asked() - asked_start) / ran_s;
  const std::string cpu = cpu_text(server, cpu_start, ran_s);

  std::printf("clients: %d connected at the start (set up in %.1f s), the server full after %.1f s; measured over "
              "%.1f s: %.0f requests/s; opened again %d times; the answers they read: %s\n",
              clients.connected_at_start(), set_up_s, full_s, ran_s, asked_per_s, clients.reopened(),
              tally(clients.answers()).c_str());
  std::printf("newcomer's health (%s, every 500 ms, a new connection each): %s\n", ipv6 ? "IPv6, [::1]" : "127.0.0.1",
              health_line.c_str());
  std::printf("newcomer's dashboard page (GET /, 127.0.0.1, every 500 ms): %s\n", page_line.c_str());
  std::printf("photo uploads at full speed (honouring Retry-After, 10 s each): %d of %d answered 200 within 10 s; "
              "%d tries; %s; refusals: %s\n",
              full.answered, full.sent, full.tries, full.times_text().c_str(), full.refusal_text().c_str());
  std::printf("photo uploads at 100 KB/s, one after the other: %s\n", paced_text(at_100).c_str());
  std::printf("server: %s\n\n", cpu.c_str());
  std::fflush(stdout);
}

// Churn at the connection cap: `addresses` x 1 connection each asking
// GET /api/health and opened again at once when answered (the flood closes
// it) or closed, against max_connections `places`; beside it clients that
// keep one connection alive and ask for health on it again 0-20 ms after
// each answer (tests/fixtures/reusing_client.h): four careful ones as
// libcurl is (looking at it before each reuse, and sending a request again
// once on a new connection when the kept-alive one ended before a byte of
// its answer), one that looks but does not send again, one that does
// neither. What each lost (met by the end of its connection without a
// whole answer), over at least --seconds.
void churn_at_cap(const char* name, int addresses_wanted, int places) {
  std::string note;
  const int n = addresses(addresses_wanted, 1, note);
  bench::BenchServer server(kWorkers, server_env, "  max_connections: " + std::to_string(places) + "\n",
                            server_program);
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", name);
    return;
  }
  const int port = server.port();
  const std::string health = head("GET /api/health?pretty=false HTTP/1.1");
  std::printf("== %s: %d addresses x 1 connection asking GET /api/health, opened again at once when answered or "
              "closed; max_connections %d%s\n",
              name, n, places, note.c_str());
  std::fflush(stdout);
  testkit::LoopbackFlood flood(port, {.addresses = n,
                                      .per_address = 1,
                                      .opening = health,
                                      .round = 20ms,
                                      .longest = std::chrono::seconds(least_seconds + 600)});
  const auto start = Clock::now();
  while (flood.reopened() == 0 && since(start) < 60) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(2s);
  const int reopened_start = flood.reopened();
  const std::map<int, int> ended_start = flood.answers();
  const double cpu_start = server.times().cpu_seconds;
  const auto measure_t = Clock::now();
  struct Kept {
    std::string who;
    std::unique_ptr<testkit::ReusingClient> client;
  };
  std::vector<Kept> kept;
  const auto keep = [&](std::string who, const std::string& from, bool looks, bool sends_again) {
    kept.push_back({std::move(who), std::make_unique<testkit::ReusingClient>(
                                        port, testkit::ReusingShape{.from = from,
                                                                    .request = health,
                                                                    .looks_before_reuse = looks,
                                                                    .sends_again_on_a_new_connection = sends_again,
                                                                    .least_pause = 0ms,
                                                                    .most_pause = 20ms})});
  };
  for (int i = 0; i < 4; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i);
    keep("careful client " + from + " (as libcurl: looks before each reuse, sends again once)", from, true, true);
  }
  keep("careful client 127.0.0.6 that looks before each reuse, does not send again", "127.0.0.6", true, false);
  keep("heedless client 127.0.0.7 (neither looks nor sends again)", "127.0.0.7", false, false);
  while (since(measure_t) < least_seconds) std::this_thread::sleep_for(200ms);
  for (Kept& k : kept) k.client->stop();
  const double ran_s = since(measure_t);
  const std::string cpu = cpu_text(server, cpu_start, ran_s);
  std::map<int, int> ended = flood.answers();
  for (const auto& [status, k] : ended_start) ended[status] -= k;
  std::printf("the flood: %.0f connections opened a second over %.1f s; how they ended: %s\n",
              (flood.reopened() - reopened_start) / ran_s, ran_s, tally(ended).c_str());
  for (const Kept& k : kept) {
    const testkit::ReusingClient& c = *k.client;
    std::printf("%s: %d asked, answered %s; lost %d (on reuse %d, on a new connection %d), unanswered %d; found "
                "closed %d times, sent again %d times; %d connections opened%s%s\n",
                k.who.c_str(), c.asked(), tally(c.answers()).c_str(), c.lost(), c.lost_on_reuse(), c.lost_on_new(),
                c.unanswered(), c.found_closed(), c.sent_again(), c.opened(), c.lost() ? "; " : "",
                c.losses().c_str());
  }
  std::printf("server: %s\n\n", cpu.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------- URL fetches

struct FetchRun {
  int answered = 0, failed = 0;
  double seconds = 0;
  std::vector<double> answer_ms;  // each fetch's, answered 200 or not
  double cpu = 0;        // the server's processor time meanwhile
  double fetch_cpu = 0;  // of it, its fetch threads'
  std::string failure;   // the first answer that was not a recognition
};

// One run of URL fetches against `program` (see the top of the file).
FetchRun url_fetch_run(const std::string& program, const testkit::PictureServer& remote, int clients,
                       std::chrono::milliseconds between) {
  process::EnvChanges env = server_env;
  env["ZANTREL_URL_FETCH_ALLOW"] = "127.0.0.1/32";
  bench::BenchServer server(kWorkers, env, {}, program);
  FetchRun run;
  if (!server.up()) return run;
  const int port = server.port();
  std::atomic<long> next{0};
  std::mutex failure_mutex;
  // One fetch of a URL not asked before; whether it was answered 200.
  const auto fetch = [&](const std::string& from) {
    const std::string body = Json{{"url", remote.url("/p" + std::to_string(next++) + ".jpg")}}.dump();
    testkit::RawClient c(port, from);
    c.send(head("POST /api/anpr/url?pretty=false HTTP/1.1",
                "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n") +
           body);
    c.read(120s, testkit::RawClient::answer_complete);
    const bool ok = c.status() == 200 && c.got().find("\"success\":true") != std::string::npos;
    if (!ok) {
      std::lock_guard lock(failure_mutex);
      if (run.failure.empty()) run.failure = c.got().substr(0, 400);
    }
    return ok;
  };
  const auto fetch_threads = [&] {
    return std::max(0.0, bench::thread_cpu_seconds(server.pid(), "http-fetch")) +
           std::max(0.0, bench::thread_cpu_seconds(server.pid(), "url-fetch"));
  };
  for (int i = 0; i < clients; ++i) fetch(testkit::flood_address(i));  // each worker's first picture
  const double cpu_before = server.times().cpu_seconds, fetch_before = fetch_threads();
  const auto start = Clock::now();
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> threads;
  std::mutex times_mutex;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, from = testkit::flood_address(i)] {
      while (since(start) < least_seconds) {
        std::this_thread::sleep_for(between);
        const auto asked = Clock::now();
        (fetch(from) ? answered : failed)++;
        std::lock_guard lock(times_mutex);
        run.answer_ms.push_back(1000 * since(asked));
      }
    });
  for (auto& t : threads) t.join();
  run.seconds = since(start);
  run.cpu = server.times().cpu_seconds - cpu_before;
  run.fetch_cpu = fetch_threads() - fetch_before;
  run.answered = answered;
  run.failed = failed;
  return run;
}

void url_fetches(const char* name, const std::string& picture, int clients,
                 std::chrono::milliseconds between = std::chrono::milliseconds(0)) {
  testkit::PictureServer remote(picture, 0);
  std::printf("== %s: %d addresses x 1 client, POST /api/anpr/url of a %zu-byte picture at a new URL each time "
              "(%lld ms after the last was answered), for %d s a run\n",
              name, clients, picture.size(), static_cast<long long>(between.count()), least_seconds);
  struct Build {
    std::string program;
    std::vector<double> rates, cpu_ms, fetch_ms, answer_ms;
  };
  std::vector<Build> builds{{server_program, {}, {}, {}, {}}};
  if (!vs_program.empty()) builds.push_back({vs_program, {}, {}, {}, {}});
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < builds.size(); ++k) {
      Build& b = builds[r % 2 == 0 ? k : builds.size() - 1 - k];
      const FetchRun run = url_fetch_run(b.program, remote, clients, between);
      if (run.answered == 0) {
        std::printf("round %d, %s: nothing answered (%d failed: %s)\n", r + 1, b.program.c_str(), run.failed,
                    run.failure.c_str());
        continue;
      }
      const double rate = run.answered / run.seconds;
      const double cpu_ms = 1000 * run.cpu / run.answered, fetch_ms = 1000 * run.fetch_cpu / run.answered;
      b.rates.push_back(rate);
      b.cpu_ms.push_back(cpu_ms);
      b.fetch_ms.push_back(fetch_ms);
      b.answer_ms.push_back(bench::median(run.answer_ms));
      std::printf("round %d, %s: %d answered 200 (%d not) in %.1f s: %.1f fetches/s; processor time per fetch "
                  "%.2f ms, %.3f ms of it on the fetch threads; each answered in %.1f ms (median)\n",
                  r + 1, b.program.c_str(), run.answered, run.failed, run.seconds, rate, cpu_ms, fetch_ms,
                  b.answer_ms.back());
      if (run.failed > 0) std::printf("  the first answer not a recognition: %s\n", run.failure.c_str());
      std::fflush(stdout);
    }
  }
  for (const Build& b : builds)
    std::printf("median of %s: %.1f fetches/s, %.2f ms of processor time per fetch (%.3f ms on the fetch "
                "threads), each answered in %.1f ms\n",
                b.program.c_str(), bench::median(b.rates), bench::median(b.cpu_ms), bench::median(b.fetch_ms),
                bench::median(b.answer_ms));
  // The two runs of a round are next to each other in time: their ratios
  // say more than the medians on a machine whose load changes.
  if (builds.size() == 2 && builds[0].rates.size() == builds[1].rates.size() && !builds[0].rates.empty()) {
    std::vector<double> rates, cpu, answers;
    for (std::size_t r = 0; r < builds[0].rates.size(); ++r) {
      rates.push_back(builds[0].rates[r] / builds[1].rates[r]);
      cpu.push_back(builds[0].cpu_ms[r] / builds[1].cpu_ms[r]);
      answers.push_back(builds[0].answer_ms[r] / builds[1].answer_ms[r]);
    }
    std::printf("%s over %s, median of the rounds' ratios: fetches/s x%.3f, processor time per fetch x%.3f, "
                "time to each answer x%.3f\n",
                builds[0].program.c_str(), builds[1].program.c_str(), bench::median(rates), bench::median(cpu),
                bench::median(answers));
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> floods = {"chunked",
                                           "declared",
                                           "pictures",
                                           "heads",
                                           "slow-heads",
                                           "slow-heads-capped",
                                           "slow-heads-wide",
                                           "trickle",
                                           "trickle-fill",
                                           "trickle-reopen-at-once",
                                           "trickle-busy",
                                           "reaskers",
                                           "unread-answers",
                                           "unread-history",
                                           "unread-exports",
                                           "dropped-sockets",
                                           "unread-watchlist",
                                           "unread-mcp",
                                           "unread-mcp-16",
                                           "pages-at-once",
                                           "costly-pages",
                                           "costly-pages-16",
                                           "readers-16",
                                           "uncached-pages",
                                           "uncached-pages-16",
                                           "empty-searches",
                                           "empty-searches-16",
                                           "alert-marks",
                                           "export-floods",
                                           "trickle-reopen-half-second",
                                           "trickle-256k-reopen-half-second",
                                           "trickle-large-heads",
                                           "padded-chunks",
                                           "padded-chunks-16mb",
                                           "large-bursts",
                                           "fast-holders-16mb",
                                           "declared-paced",
                                           "nearly-done",
                                           "soon-done",
                                           "batch-pictures",
                                           "slow-neighbour",
                                           "closed-early",
                                           "closed-early-64mb",
                                           "small-bodies",
                                           "small-nearly-done",
                                           "doubling-client",
                                           "photos-again-at-once",
                                           "photos-at-retry-after",
                                           "unread-streams",
                                           "unread-streams-pictures-only",
                                           "slow-watchlist-64mb",
                                           "slow-watchlist-128mb-one-address",
                                           "slow-watchlist-128mb",
                                           "one-connection-clients",
                                           "one-connection-clients-ipv6",
                                           "churn-at-cap",
                                           "url-fetches",
                                           "url-fetches-large",
                                           "url-fetch-alone"};
  std::set<std::string> only(floods.begin(), floods.end());
  std::string names;
  for (const std::string& f : floods) names += (names.empty() ? "" : ",") + f;
  const auto usage = [&] {
    std::fprintf(stderr, "usage: bench_server_flood [--server PROGRAM] [--server-env NAME=VALUE]... [--scale F] "
                         "[--seconds S] [--only NAME,...] [--vs PROGRAM_B] [--rounds N]\n"
                         "floods: %s\n", names.c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) scale = std::max(0.001, std::atof(argv[++i]));
    else if (a == "--seconds" && i + 1 < argc) least_seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--server" && i + 1 < argc) server_program = argv[++i];
    else if (a == "--vs" && i + 1 < argc) vs_program = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--server-env" && i + 1 < argc) {
      const std::string v = argv[++i];
      const std::size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      server_env[v.substr(0, eq)] = v.substr(eq + 1);
    }
    else if (a == "--only" && i + 1 < argc) {
      only.clear();
      std::stringstream list(argv[++i]);
      for (std::string f; std::getline(list, f, ',');) {
        if (f.empty()) continue;
        if (std::find(floods.begin(), floods.end(), f) == floods.end()) {
          std::fprintf(stderr, "no flood named %s\n", f.c_str());
          return usage();
        }
        only.insert(f);
      }
    } else {
      return usage();
    }
  }
  const auto wanted = [&](const char* f) { return only.count(f) > 0; };
  // Room for the floods' connections.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  open_files = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 30));

  // The IPv6 clients need addresses no machine has: the bench runs in a
  // network namespace of its own, with 2001:db8:1::/48 routed to its
  // loopback interface, entered before it starts a thread or a socket.
  std::string private_network;
  if (wanted("one-connection-clients-ipv6") &&
      !(testkit::enter_private_network(private_network) &&
        testkit::route_as_local("2001:db8:1::/48", private_network)) &&
      private_network.empty())
    private_network = "no network namespace";
  std::printf("%s, %d recognition workers, default settings, on 127.0.0.1; %u cores, load average %s; "
              "open files %d; scale %g\n\n",
              server_program.c_str(), kWorkers, std::thread::hardware_concurrency(), bench::load_average().c_str(),
              open_files, scale);
  testkit::TempHome home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  Photos photos;
  photos.photo = testkit::street_photo_jpeg(1280, 720, 20, 90);
  if (wanted("pictures") || wanted("doubling-client")) {
    photos.phone = testkit::street_photo_jpeg(4000, 3000, 10, 88);
    photos.picture = testkit::street_photo_jpeg(8000, 8000, 5, 72);
  }
  std::string png;
  if (wanted("trickle-busy")) png = huge_png();
  {
    bench::BenchServer server(kWorkers, server_env, {}, server_program);
    std::printf("the server's set-up (za-anpr-server --print-setup):\n%s\n", server.setup().c_str());
  }

  if (wanted("chunked")) {
    std::string note;
    const int n = addresses(8, 64, note);
    const std::string title = std::to_string(n) + " addresses x 64 connections: chunked POST /api/anpr/binary, 66 KiB "
                              "of body at once, then 1.2 KB/s each" + note;
    flood(title.c_str(),
          {.addresses = n,
           .per_address = 64,
           .opening = head("POST /api/anpr/binary HTTP/1.1", "Transfer-Encoding: chunked\r\n") + chunk(66 * 1024),
           .trickle = [] { return chunk(300); }},
          photos, false);
  }
  if (wanted("declared")) {
    std::string note;
    const int n = addresses(130, 64, note);
    const std::string title = std::to_string(n) + " addresses x 64 connections: POST /api/anpr/binary declaring "
                              "64 KiB (Content-Length), trickling 1.3 KB/s each" + note;
    flood(title.c_str(),
          {.addresses = n,
           .per_address = 64,
           .opening = head("POST /api/anpr/binary HTTP/1.1", "Content-Length: 65536\r\n") + std::string(325, 'A'),
           .trickle = [] { return std::string(325, 'A'); }},
          photos, false);
  }
  if (wanted("pictures")) {
    std::string note;
    const int n = addresses(200, 2, note);
    const std::string title = std::to_string(n) + " addresses x 2 connections: an 8000 x 8000 JPEG (" +
                              std::to_string(photos.picture.size()) +
                              " bytes) to POST /api/anpr/binary again and again, refusals sent again at once" + note;
    flood(title.c_str(),
          {.addresses = n,
           .per_address = 2,
           .opening = head("POST /api/anpr/binary HTTP/1.1", "Content-Type: image/jpeg\r\nConnection: close\r\n"
                                                             "Content-Length: " +
                                                                 std::to_string(photos.picture.size()) + "\r\n") +
                      photos.picture,
           .round = 20ms,
           .longest = 600s},  // the client's work may take longer than the fixture's default
          photos, true);
  }
  if (wanted("heads")) {
    std::string note;
    const int n = addresses(256, 64, note);
    std::string unfinished = "POST /api/anpr/binary HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; unfinished.size() + 700 <= 62900; ++i) {
      const std::string name = "X-Pad-" + std::to_string(i) + ": ";
      unfinished += name + std::string(696 - name.size(), 'h') + "\r\n";
    }
    unfinished += std::string(62900 - unfinished.size(), 'h');
    const std::string title = std::to_string(n) + " addresses x 64 connections (" + std::to_string(n * 64) +
                              "), each holding an unfinished request head of " + std::to_string(unfinished.size()) +
                              " bytes, opened again when dropped" + note;
    flood(title.c_str(), {.addresses = n, .per_address = 64, .opening = unfinished}, photos, false);
  }
  const std::string slow_head = head("GET /api/history?limit=10 HTTP/1.1",
                                     "User-Agent: slow-heads\r\nAccept: application/json\r\n");
  // Heads a byte every 2 s: 75 addresses x 64 at default settings, and
  // against max_connections 3,840 (what the default makes of an open-file
  // limit of 4,096), then from 4,800 addresses x 1 against that cap.
  for (const auto& [name, full, per_address, settings] :
       {std::tuple{"slow-heads", 75, 64, ""}, std::tuple{"slow-heads-capped", 75, 64, "  max_connections: 3840\n"},
        std::tuple{"slow-heads-wide", 4800, 1, "  max_connections: 3840\n"}}) {
    if (!wanted(name)) continue;
    std::string note;
    const int n = addresses(full, per_address, note);
    const std::string title = std::string(name) + ": " + std::to_string(n) + " addresses x " +
                              std::to_string(per_address) + " connections (" + std::to_string(n * per_address) +
                              "), each sending a request head one byte every 2 s, opened again at once when dropped" +
                              (*settings ? "; max_connections 3840" : "") + note;
    flood(title.c_str(), {.addresses = n, .per_address = per_address, .opening = slow_head, .fill_byte_every = 2s},
          photos, false, settings, true);
  }
  constexpr std::size_t KiB = 1024;
  if (wanted("trickle")) trickle_flood("trickle", 176 * KiB, 0, 5s, nullptr, photos);
  if (wanted("trickle-fill")) trickle_flood("trickle-fill", 176 * KiB, 20000, 5s, nullptr, photos);
  if (wanted("trickle-reopen-at-once")) trickle_flood("trickle-reopen-at-once", 176 * KiB, 0, 0ms, nullptr, photos);
  if (wanted("trickle-reopen-half-second"))
    trickle_flood("trickle-reopen-half-second", 176 * KiB, 0, 500ms, nullptr, photos);
  if (wanted("trickle-256k-reopen-half-second"))
    trickle_flood("trickle-256k-reopen-half-second", 256 * KiB, 0, 500ms, nullptr, photos);
  if (wanted("trickle-large-heads"))
    budget_flood("trickle-large-heads",
                 "the trickle flood (176 KiB at once, opened again 5 s after the server ends one), each body behind a "
                 "head padded with header lines to about 60 KB",
                 testkit::large_heads_trickle_shape(600s), "", 1800, nullptr, photos);
  if (wanted("padded-chunks"))
    budget_flood("padded-chunks",
                 "6 addresses x 1 chunked body (POST /api/anpr/binary) sending 85.3 MiB of data in one chunk at once "
                 "(the budget and 64 KiB in all), then every 250 ms five chunks of 60 bytes whose lines are padded "
                 "with an extension to 3,338 bytes (68 KB/s on the wire, 1.2 KB/s of data); opened again 0.5 s after "
                 "the server ends one",
                 testkit::padded_chunks_shape(6, testkit::kPaddedChunksAtOnce, 600s), "", 5, nullptr, photos);
  if (wanted("padded-chunks-16mb"))
    budget_flood("padded-chunks-16mb",
                 "body_budget_mb 16; 4 addresses x 1 chunked body sending 4 MiB - 64 KiB of data at once, then the "
                 "padded chunks as in padded-chunks",
                 testkit::padded_chunks_shape(4, testkit::kPaddedChunksAtOnce16MiB, 600s), "  body_budget_mb: 16\n", 4,
                 nullptr, photos);
  if (wanted("large-bursts"))
    budget_flood("large-bursts",
                 "8 addresses x 1 body declaring 100 MiB (POST /api/anpr/binary) sending 64 MiB at once (512 MiB in "
                 "all), then a burst of 90 KB every 2 s (45 KB/s on average); opened again 0.5 s after the server "
                 "ends one",
                 testkit::large_bursts_shape(600s), "", 7, nullptr, photos);
  if (wanted("fast-holders-16mb"))
    budget_flood("fast-holders-16mb",
                 "body_budget_mb 16; 4 addresses x 1 chunked body sending 3.5 MiB of data at once, then 80 KB/s "
                 "until it passes its client's share (4 MiB), which refuses it; opened again 0.5 s after the server "
                 "ends one",
                 testkit::fast_holders_shape(600s), "  body_budget_mb: 16\n", 4, nullptr, photos);
  if (wanted("declared-paced")) {
    std::string note;
    const int n = addresses(130, 64, note);
    budget_flood("declared-paced",
                 std::to_string(n) + " addresses x 64 connections: POST /api/anpr/binary declaring 64 KiB, 325 bytes "
                 "at once, then 1.3 KB/s each, opened again at once" + note,
                 testkit::declared_bodies_shape(n, 600s), "", n * 64 * 9 / 10, nullptr, photos);
  }
  if (wanted("nearly-done"))
    budget_flood("nearly-done",
                 "700 addresses x 1 body declaring 1 MiB (POST /api/anpr/binary) sending all of it but its last 16 KiB "
                 "at once (1,032,192 bytes), then 500 bytes every 250 ms (2 KB/s); opened again at once when answered",
                 testkit::nearly_done_shape(700, 600s), "", 400, nullptr, photos);
  if (wanted("soon-done"))
    budget_flood("soon-done",
                 "body_budget_mb 512; 600 addresses x 1 body declaring 1 MiB (POST /api/anpr/binary) sending all of it "
                 "but its last 3 KiB at once, then 256 bytes every 250 ms (1 KiB/s); posted again as soon as answered",
                 testkit::soon_done_shape(600, 3 * KiB, 256, 600s), "  body_budget_mb: 512\n", 400, nullptr, photos,
                 {}, 512);
  if (wanted("batch-pictures"))
    budget_flood("batch-pictures",
                 "body_budget_mb 512; 8 addresses x 2 connections post a batch of 100 photos (POST /api/anpr/batch, " +
                     std::to_string(testkit::batch_pictures_shape(photos.photo, 100).opening.size()) +
                     " bytes), again as soon as answered, after its Retry-After when refused",
                 testkit::batch_pictures_shape(photos.photo, 100, 8, 600s), "  body_budget_mb: 512\n", 0, nullptr,
                 photos, {}, 512);
  if (wanted("slow-neighbour"))
    budget_flood("slow-neighbour",
                 "trickle-256k-reopen-half-second, and on 127.0.0.1 (the well-behaved client's address) a neighbour's "
                 "2 connections, each sending a head declaring 1 MiB and one byte of its body, closed by the "
                 "neighbour 1.5 s after it opened them and opened again at once",
                 testkit::trickle_flood_shape(256 * KiB, 0, 500ms, 600s), "", 1900, nullptr, photos,
                 {testkit::slow_neighbour_shape("127.0.0.1", 600s)});
  if (wanted("closed-early"))
    budget_flood("closed-early",
                 "64 addresses x 2 connections, each sending a head declaring 8 MiB (POST /api/anpr/binary) and 4 MiB "
                 "of its body at once (512 MiB in all), reset by the flood 0.8 s after it opened it and opened "
                 "again at once",
                 testkit::closed_early_shape(64, 600s), "", 0, nullptr, photos);
  if (wanted("closed-early-64mb"))
    budget_flood("closed-early-64mb",
                 "body_budget_mb 64; 8 addresses x 2 connections, each sending a head declaring 8 MiB and 4 MiB of its "
                 "body at once (64 MiB in all), reset by the flood 0.8 s after it opened it and opened again at once",
                 testkit::closed_early_shape(8, 600s), "  body_budget_mb: 64\n", 0, nullptr, photos);
  if (wanted("small-bodies"))
    budget_flood("small-bodies",
                 "100 addresses x 28 connections, each sending a body declaring 192 KiB (POST /api/anpr/binary), "
                 "16 KiB at once, then 5,000 bytes every 250 ms (20 KB/s); opened again at once when answered",
                 testkit::small_bodies_shape(16 * KiB, 5000, 100, 600s), "", 2500, nullptr, photos);
  if (wanted("small-nearly-done"))
    budget_flood("small-nearly-done",
                 "100 addresses x 28 connections, each sending a body declaring 192 KiB (POST /api/anpr/binary), "
                 "176 KiB at once, then 300 bytes every 250 ms (1.2 KB/s); opened again at once when answered",
                 testkit::small_bodies_shape(176 * KiB, 300, 100, 600s), "", 2500, nullptr, photos);
  if (wanted("doubling-client")) doubling_client(photos);
  if (wanted("photos-again-at-once")) photos_again_at_once(photos);
  if (wanted("photos-at-retry-after")) photos_at_retry_after(photos, 1000);
  if (wanted("unread-streams")) unread_streams("unread-streams", true, photos);
  if (wanted("unread-streams-pictures-only")) unread_streams("unread-streams-pictures-only", false, photos);
  if (wanted("one-connection-clients"))
    one_connection_clients("one-connection-clients", 1100, "  max_connections: 1024\n", false, photos);
  if (wanted("one-connection-clients-ipv6")) {
    if (private_network.empty())
      one_connection_clients("one-connection-clients-ipv6", 16600, "", true, photos);
    else
      std::printf("== one-connection-clients-ipv6\nnot run: %s\n\n", private_network.c_str());
  }
  if (wanted("churn-at-cap")) churn_at_cap("churn-at-cap", 200, 64);

  if (wanted("trickle-busy")) {
    std::printf("(the PNG: %zu bytes)\n", png.size());
    trickle_flood("trickle-busy", 176 * KiB, 0, 5s, &png, photos);
  }
  if (wanted("reaskers")) reaskers(photos);
  if (wanted("unread-answers")) unread_answers();
  // The newest 1,000 reads of the history are the busy ones.
  if (wanted("unread-history") || wanted("unread-exports") || wanted("unread-mcp") || wanted("unread-mcp-16") ||
      wanted("costly-pages") || wanted("costly-pages-16") || wanted("readers-16"))
    testkit::fill_busy_history(home.zantrel_dir() / "server_history.db", 1000);
  if (wanted("unread-history")) unread_pages("unread-history", "/api/history?limit=1000", 1000, 1);
  if (wanted("unread-exports")) unread_pages("unread-exports", "/api/history/export/csv?limit=1000", 4000, 2);
  if (wanted("dropped-sockets")) dropped_sockets();
  if (wanted("unread-watchlist")) {
    const std::filesystem::path db = home.zantrel_dir() / "watchlist_store.db";
    if (!std::filesystem::exists(db)) testkit::fill_watchlist(db, 10'000, 64, 200);
    unread_pages("unread-watchlist", "/api/watchlist", 2000, 2, "storage:\n  database: " + db.string() + "\n");
  }
  if (wanted("unread-mcp")) unread_mcp("unread-mcp", {}, photos);
  if (wanted("unread-mcp-16")) unread_mcp("unread-mcp-16", "  connection_threads: 16\n", photos);
  for (const auto& [name, budget, n] : {std::tuple{"slow-watchlist-64mb", 64, 4},
                                        std::tuple{"slow-watchlist-128mb-one-address", 128, 1},
                                        std::tuple{"slow-watchlist-128mb", 128, 4}}) {
    if (!wanted(name)) continue;
    const std::filesystem::path db = home.zantrel_dir() / "watchlist_store.db";
    if (!std::filesystem::exists(db)) testkit::fill_watchlist(db, 10'000, 64, 200);
    slow_readers(name, "/api/watchlist", n, 64,
                 "  body_budget_mb: " + std::to_string(budget) + "\nstorage:\n  database: " + db.string() + "\n", photos);
  }
  if (wanted("pages-at-once")) {
    const std::filesystem::path db = home.zantrel_dir() / "pages_store.db";
    testkit::fill_busy_history(db, 300, 8);
    pages_at_once("storage:\n  database: " + db.string() + "\n");
  }
  if (wanted("costly-pages")) costly_pages("costly-pages", 200, {}, photos);
  if (wanted("costly-pages-16")) costly_pages("costly-pages-16", 200, "  connection_threads: 16\n", photos);
  if (wanted("readers-16")) costly_pages("readers-16", 16, {}, photos);
  if (wanted("uncached-pages") || wanted("uncached-pages-16")) {
    const std::filesystem::path db = home.zantrel_dir() / "uncached_store.db";
    if (!std::filesystem::exists(db)) {
      const auto filling = Clock::now();
      testkit::fill_busy_history(db, 20'000);
      std::printf("(20,000 reads written in %.1f s)\n", since(filling));
    }
    const std::string store = "storage:\n  database: " + db.string() + "\n";
    if (wanted("uncached-pages")) uncached_pages("uncached-pages", 2000, store);
    if (wanted("uncached-pages-16"))
      uncached_pages("uncached-pages-16", 2000, "  connection_threads: 16\n" + store);
  }
  if (wanted("url-fetches")) url_fetches("url-fetches", photos.photo, 16);
  if (wanted("url-fetches-large") || wanted("url-fetch-alone")) {
    std::string large = photos.photo;
    large.resize(std::size_t{16} << 20, '\0');
    if (wanted("url-fetches-large")) url_fetches("url-fetches-large", large, 8);
    if (wanted("url-fetch-alone")) url_fetches("url-fetch-alone", large, 1, std::chrono::milliseconds(3000));
  }
  if (wanted("empty-searches") || wanted("empty-searches-16") || wanted("export-floods")) {
    const std::filesystem::path db = home.zantrel_dir() / "large_store.db";
    if (!std::filesystem::exists(db)) testkit::fill_large_history(db, 61'000);
    const std::string store = "storage:\n  database: " + db.string() + "\n";
    if (wanted("empty-searches")) empty_searches("empty-searches", 50, store);
    if (wanted("empty-searches-16")) empty_searches("empty-searches-16", 50, "  connection_threads: 16\n" + store);
    if (wanted("export-floods")) export_floods("export-floods", 50, store);
  }
  if (wanted("alert-marks")) alert_marks("alert-marks", 50, home.zantrel_dir() / "alerts_store.db", photos.photo);
  std::printf("load average after: %s\n", bench::load_average().c_str());
  return 0;
}
