/*
 * Performs blocking HTTP exchanges through libcurl and turns each outcome into a ClientResult. Do
 * borrows an easy handle from the idle pool, resets and configures it, runs the transfer and gives
 * the handle back. Meanwhile the header, body and progress callbacks work on a Transfer on Do's
 * stack, filling the response and noting why they aborted. The handles use one share object for
 * connections, DNS results and TLS sessions, with a mutex for each kind of data, while separate
 * mutexes guard the idle list and the bearer token.
 */
#include "pkg/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

namespace pkg::net {

namespace {

// call_once makes clients constructed at the same time on several threads wait until curl's global
// setup is done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IEquals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal would read past a shorter b. The
  // casts matter too: tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What curl's CURLINFO_OS_ERRNO holds for a refused connection: the socket layer's own code,
// which on Windows is numbered apart from errno.
#if defined(_WIN32)
constexpr long kConnectionRefusedErrno = WSAECONNREFUSED;
#else
constexpr long kConnectionRefusedErrno = ECONNREFUSED;
#endif

// State of one transfer, reached from curl's callbacks.
struct Transfer {
  ClientResponse* response = nullptr;
  const ClientRequest* request = nullptr;
  std::chrono::milliseconds header_timeout{0};
  std::chrono::steady_clock::time_point start;
  CURL* curl = nullptr;
  bool headers_done = false;
  // curl's result code says only that a callback aborted; Do reads this flag to tell a header
  // timeout from a cancellation.
  bool header_timed_out = false;
  bool cancelled = false;
  bool too_large = false;
  std::size_t max_body = 0;
};

// curl calls this once per header line, with data that is not null-terminated. Returning anything
// but the full size would abort the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue or a proxy's CONNECT reply) starts over.
    t->response->headers.clear();
    t->response->reason.clear();
    auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so the reason is "Not Found". A
      // status line without a second blank leaves it empty.
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) t->response->reason = std::string(line.substr(sp2 + 1));
    }
    // The header timeout applies again, so an interim reply such as 100 Continue does not switch
    // it off.
    t->headers_done = false;
    return size * n;
  }
  if (line.empty()) {
    t->headers_done = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Repeated headers are kept as separate entries, which is why ClientResponse::Header returns
    // the first.
    t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // Checked before appending, so the stored body never exceeds the limit. With compression on, the
  // bytes counted are the decoded ones.
  if (t->max_body && t->response->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response->body.append(data, len);
  return len;
}

// curl calls this now and then during a transfer, also while it is idle, so a stop request takes
// effect at the next call rather than at once. A non-zero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->stop.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  if (t->header_timeout.count() > 0 && !t->headers_done) {
    curl_off_t pre = 0;  // microseconds from start until the request was about to be sent
    // The value stays 0 until the request is about to go out, so connecting does not use up the
    // header timeout. With pre at 200000 and a timeout of 5000 ms, the abort comes once 5.2 s have
    // passed since start.
    if (curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
      auto sent_at = t->start + std::chrono::microseconds(pre);
      if (std::chrono::steady_clock::now() - sent_at > t->header_timeout) {
        t->header_timed_out = true;
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

struct HttpClient::Impl {
  std::mutex pool_mu;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
  // Indexed by curl's kind of data, so a thread using the DNS cache does not hold up one using the
  // connections.
  std::mutex share_mu[CURL_LOCK_DATA_LAST];
  std::mutex token_mu;
  std::string token;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_mu[data].unlock();
  }

  Impl() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    // curl keeps this pointer for the lock callbacks, so an Impl must not move; HttpClient holds
    // it by unique_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    // Handles go first, because curl refuses to free a share object that is still attached to one.
    // No Do may be running at this point.
    for (CURL* c : idle) curl_easy_cleanup(c);
    curl_share_cleanup(share);
  }
  // Returns null when curl cannot create a handle. A new handle is made outside the lock, so other
  // threads are not held up.
  CURL* Take() {
    {
      std::lock_guard lk(pool_mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* c) {
    std::lock_guard lk(pool_mu);
    idle.push_back(c);
  }
};

// The view points into this response and is valid only as long as its headers are. An absent
// header and an empty one look the same.
std::string_view ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

HttpClient::HttpClient(ClientOptions opts) : opts_(std::move(opts)) {
  // Must come before Impl, whose constructor already calls into curl.
  GlobalInit();
  impl_ = std::make_unique<Impl>();
  impl_->token = opts_.bearer_token;
}

HttpClient::~HttpClient() = default;

void HttpClient::SetBearerToken(std::string token) {
  std::lock_guard lk(impl_->token_mu);
  // A request that has already built its headers keeps the old token.
  impl_->token = std::move(token);
}

ClientResult HttpClient::Do(const ClientRequest& req) {
  ClientResult out;
  CURL* c = impl_->Take();
  if (!c) {
    out.kind = TransportError::kOther;
    out.error = "curl: cannot create a transfer";
    return out;
  }
  // Clears the previous request's options but keeps connections and caches, so each option needed,
  // the share included, is set anew below.
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.response = &out.response;
  t.request = &req;
  t.header_timeout = opts_.header_timeout;
  t.start = std::chrono::steady_clock::now();
  t.curl = c;
  t.max_body = opts_.max_response_bytes;

  curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Redirects are not followed: a 302 comes back to the caller as the reply.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);

  // A request's own value wins even when it is zero: with 10 s on the client and 0 on the request,
  // no limit is set.
  auto total = req.total_timeout.value_or(opts_.total_timeout);
  if (total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (opts_.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts_.expect_continue_timeout.count()));
  if (opts_.tcp_keepalive.count() > 0) {
    // curl takes whole seconds here: 30000 ms gives 30, and 500 ms would round down to 0, so it is
    // raised to 1.
    long secs = std::max<long>(1, static_cast<long>(opts_.tcp_keepalive.count() / 1000));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, secs);
  }
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, static_cast<long>(std::max(1, opts_.max_idle_connections)));
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::max<long long>(1, opts_.idle_timeout.count() / 1000)));

  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts_.verify_tls ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts_.verify_tls ? 2L : 0L);
#if defined(_WIN32)
  // OpenSSL has no default roots on Windows: trust what the system's certificate store trusts.
  if (opts_.verify_tls) curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (!opts_.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, opts_.ca_file.c_str());
    // CAINFO takes the place of curl's default bundle, so the system's directory is named as well
    // to keep its roots in use.
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  switch (opts_.proxy_mode) {
    case ProxyMode::kNone:
      // An empty string turns proxies off; leaving the option unset would let curl take one from
      // the environment.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      break;
    case ProxyMode::kEnvironment:
      break;  // curl reads http_proxy, https_proxy and no_proxy itself
    case ProxyMode::kGiven:
      curl_easy_setopt(c, CURLOPT_PROXY, opts_.proxy.c_str());
      break;
  }
  if (opts_.accept_compression) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (!opts_.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, opts_.unix_socket.c_str());

  if (req.method == "HEAD") {
    // NOBODY also tells curl to expect no body. Setting only the method name would leave it
    // waiting for the bytes that Content-Length announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty() || req.send_body) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.send_body) {
    // The explicit size lets a body contain zero bytes. curl does not copy the data, so req.body
    // must stay unchanged until the transfer ends. POSTFIELDS implies POST, hence the method name
    // set above, even for a GET with a body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  curl_slist* headers = nullptr;
  bool has_auth = false, has_ctype = false;
  for (const auto& [k, v] : req.headers) {
    if (IEquals(k, "Authorization")) has_auth = true;
    if (IEquals(k, "Content-Type")) has_ctype = true;
    // curl reads "Name:" as an order to drop the header; "Name;" is its form for sending one with
    // an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!has_auth) {
    std::lock_guard lk(impl_->token_mu);
    if (!impl_->token.empty()) {
      headers = curl_slist_append(headers, ("Authorization: Bearer " + impl_->token).c_str());
    }
  }
  // Without this curl would label a body as a form.
  if (!has_ctype && (!req.body.empty() || req.send_body)) headers = curl_slist_append(headers, "Content-Type:");
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);

  // Success here means that a reply arrived: a 404 or 500 also ends up in this branch, with kind
  // kNone.
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    out.response.status = status;
    // errbuf dies with this call while the handle lives on in the pool, so the pointer is taken
    // back first.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    impl_->Give(c);
    return out;
  }

  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  // errbuf holds the more specific text but can be empty, in which case the general text for the
  // code is used.
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // Drops headers or body already received, so a failed result carries no partial reply.
  out.response = ClientResponse{};
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      if (os_errno == kConnectionRefusedErrno) {
        out.kind = TransportError::kConnectionRefused;
        detail = "connect: connection refused (" + detail + ")";
      } else {
        out.kind = TransportError::kOther;
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      out.kind = TransportError::kTimeout;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      out.kind = TransportError::kResolve;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      out.kind = TransportError::kTls;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      // The progress callback aborts for two reasons, and without the flag a header timeout would
      // be reported as a cancellation.
      if (t.header_timed_out) {
        out.kind = TransportError::kTimeout;
        detail = fmt::format("timeout awaiting response headers ({} ms)", opts_.header_timeout.count());
      } else {
        out.kind = TransportError::kCancelled;
        detail = "context canceled";
      }
      break;
    case CURLE_WRITE_ERROR:
      out.kind = TransportError::kOther;
      // OnBody returning 0 shows up as a write error; with the flag unset, curl's own text is
      // kept.
      if (t.too_large) detail = "response body too large";
      break;
    default:
      out.kind = TransportError::kOther;
      break;
  }
  out.error = fmt::format("{} \"{}\": {}", req.method, req.url, detail);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  impl_->Give(c);
  return out;
}

}  // namespace pkg::net
