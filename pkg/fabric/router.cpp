#include "pkg/fabric/router.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/fabric/api.h"
#include "pkg/kit/log.h"
#include "pkg/net/logging_handler.h"
#include "pkg/response/response.h"

namespace pkg::fabric {

namespace http = pkg::net::http;
using pkg::net::RequestContext;
using pkg::net::Response;

namespace {

void Send(Response& res, const Reply& r) {
  if (r.body) {
    pkg::response::WriteJSONData(res, r.status, *r.body);
    return;
  }
  res.result(static_cast<unsigned>(r.status));
  res.body().clear();
}

std::string LinkId(const RequestContext& c) { return std::string(c.params.Get("linkID")); }

// Runs work on the pool and resumes the request's task with its reply, or with the exception it
// threw: rethrown there, the router logs it and answers 500 (escaping a pool thread, it would
// end the process). No coroutine lambda is spawned on the pool: in the GCC 12 builds a
// capturing lambda coroutine made inside a co_await expression lost its captures (use after
// free, and a crash as the reply came back).
boost::asio::awaitable<Reply> OnPool(boost::asio::thread_pool& pool, std::function<Reply()> work) {
  auto init = [&pool](auto handler, std::function<Reply()> fn) {
    boost::asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
      auto reply = std::make_shared<Reply>();
      std::exception_ptr failure;
      try {
        *reply = fn();
      } catch (...) {
        failure = std::current_exception();
      }
      auto ex = boost::asio::get_associated_executor(handler);
      // Counted as work until this post has returned: the request's context may end as soon
      // as the handler has run.
      auto busy = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
      boost::asio::post(ex, [handler = std::move(handler), failure, reply]() mutable {
        std::move(handler)(failure, std::move(*reply));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Reply)>(
      init, boost::asio::use_awaitable, std::move(work));
}

void WriteRequestLog(const pkg::net::RequestLogRecord& rec, bool color) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + pkg::net::FormatRequestLog(rec, color) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Read-only run-time variables of the process; nothing under /debug changes any state.
void Debug(Fabric& f, const RouterOptions& opts, const RequestContext& c, Response& res) {
  if (c.request.method() != http::verb::get && c.request.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.body() = "method not allowed\n";
    return;
  }
  std::string_view path = c.path();
  if (path == "/debug" || path == "/debug/") {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "vars\n";
    return;
  }
  if (path != "/debug/vars") {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
    return;
  }
  Reply status = Status(f);
  nlohmann::ordered_json vars = nlohmann::ordered_json::object();
  vars["links"] = f.snapshot().size();
  vars["threads"] = (*status.body)["goroutines"];
  vars["verbosity"] = pkg::kit::log::Verbosity();
  vars["started_at"] = (*status.body)["started_at"];
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    vars["max_rss_kb"] = ru.ru_maxrss;
    vars["user_cpu_us"] = static_cast<std::int64_t>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
    vars["system_cpu_us"] = static_cast<std::int64_t>(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec;
  }
  if (opts.debugVars) opts.debugVars(vars);
  pkg::response::WriteJSONData(res, 200, vars);
}

}  // namespace

bool LogLinkList(std::string_view target, int verbosity) {
  constexpr std::string_view kPoll = "/api/links?sort&ui";
  bool poll = target.size() >= kPoll.size() && target.substr(target.size() - kPoll.size()) == kPoll;
  return verbosity >= 3 && !poll;
}

void NewRouter(Fabric& f, pkg::net::Router& r, const RouterOptions& opts) {
  bool color = !opts.nocolor;
  r.SetRequestLogger([color](const pkg::net::RequestLogRecord& rec) { WriteRequestLog(rec, color); });
  r.SetTrailingSlashTwins(true);

  r.HandlePrefix("/debug", [&f, opts](const RequestContext& c, Response& res) { Debug(f, opts, c, res); }).NoLog();
  r.Handle(http::verb::get, "/api/ready", [](const RequestContext&, Response& res) {
     res.result(http::status::no_content);
   }).NoLog();
  pkg::net::AddLoggingRoute(r, 1, 5, "/api/logging/{loggingLevel}");
  r.Handle(http::verb::get, "/api/status", [&f](const RequestContext&, Response& res) { Send(res, Status(f)); });

  r.Handle(http::verb::get, "/api/links", [&f](const RequestContext& c, Response& res) {
     Send(res, ListLinks(f, c.HasQuery("sort")));
   }).LogIf([](const RequestContext& c) {
    auto t = c.request.target();
    return LogLinkList(std::string_view(t.data(), t.size()), pkg::kit::log::Verbosity());
  });
  r.Handle(http::verb::post, "/api/links", [&f](const RequestContext& c, Response& res) {
     Send(res, CreateLink(f, c.request.body()));
   }).MaxBody(kMaxBody);
  // A start may wait for a port's peer (for as long as the port's setup allows), and a stop,
  // update or delete of a link waits for its start under way: these run on threads of their
  // own, so the server's few threads go on answering every other call meanwhile. Those of a
  // link with a port that waits for its peer run apart from the others, so that a crowd of
  // starts waiting on their peers does not hold up a start that has nothing to wait for.
  std::shared_ptr<boost::asio::thread_pool> own, ownPeerWaits;
  if (!opts.setupPool) own = std::make_shared<boost::asio::thread_pool>(4);
  if (!opts.peerWaitPool) ownPeerWaits = std::make_shared<boost::asio::thread_pool>(4);
  boost::asio::thread_pool* pool = opts.setupPool ? opts.setupPool : own.get();
  boost::asio::thread_pool* peerWaits = opts.peerWaitPool ? opts.peerWaitPool : ownPeerWaits.get();
  // The pool for a change of link `id` (of every link, when empty).
  auto poolFor = [&f, pool, peerWaits](const std::string& id) {
    std::lock_guard lk(f.mu());
    if (id.empty()) return peerWaits;
    auto link = f.filed(id);
    return link && link->waitsForPeer() ? peerWaits : pool;
  };
  auto mayWait = [&r, poolFor, own, ownPeerWaits](http::verb method, std::string_view pattern,
                                                  std::function<std::function<Reply()>(const RequestContext&)> make) {
    return r.HandleAsync(method, pattern,
                         [poolFor, own, ownPeerWaits, make](const RequestContext& c,
                                                            Response& res) -> boost::asio::awaitable<void> {
                           // The work keeps copies of what it needs, not the request.
                           std::function<Reply()> work = make(c);
                           boost::asio::thread_pool* on = poolFor(LinkId(c));
                           Reply reply = co_await OnPool(*on, std::move(work));
                           Send(res, reply);
                         });
  };
  mayWait(http::verb::delete_, "/api/links",
          [&f](const RequestContext&) { return std::function<Reply()>([&f] { return DeleteAllLinks(f); }); });
  r.Handle(http::verb::post, "/api/links/validate", [&f](const RequestContext& c, Response& res) {
     Send(res, ValidateDocument(f, c.request.body()));
   }).MaxBody(kMaxBody);
  r.Handle(http::verb::get, "/api/links/{linkID}", [&f](const RequestContext& c, Response& res) {
    Send(res, GetLink(f, LinkId(c)));
  });
  mayWait(http::verb::patch, "/api/links/{linkID}", [&f](const RequestContext& c) {
    return std::function<Reply()>(
        [&f, id = LinkId(c), body = std::string(c.request.body())] { return UpdateLink(f, id, body); });
  }).MaxBody(kMaxBody);
  mayWait(http::verb::delete_, "/api/links/{linkID}", [&f](const RequestContext& c) {
    return std::function<Reply()>([&f, id = LinkId(c)] { return DeleteLink(f, id); });
  });
  mayWait(http::verb::put, "/api/links/{linkID}/start", [&f](const RequestContext& c) {
    return std::function<Reply()>([&f, id = LinkId(c)] { return StartLink(f, id); });
  });
  mayWait(http::verb::put, "/api/links/{linkID}/stop", [&f](const RequestContext& c) {
    return std::function<Reply()>([&f, id = LinkId(c)] { return StopLink(f, id); });
  });
  r.Handle(http::verb::put, "/api/links/{linkID}/resetstats", [&f](const RequestContext& c, Response& res) {
    Send(res, ResetLinkStats(f, LinkId(c)));
  });

  for (const auto& [prefix, sub] : opts.mounts) {
    if (sub) r.Mount(prefix, *sub);
  }
  if (opts.pcapmux) r.Mount("/api/pcapmux", *opts.pcapmux);
}

}  // namespace pkg::fabric
