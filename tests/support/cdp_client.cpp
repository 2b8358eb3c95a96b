/*
 * Drives one browser page over the DevTools protocol, with commands and events sharing a single
 * websocket. The test thread sends a numbered command and sleeps on a condition variable; a reader
 * thread files each answer under its number and turns events into a load counter and console
 * entries. Both threads meet under one mutex, which guards the answers, the counter, the console
 * and the closed flag. Startup has a fixed order: process, port file, socket, reader, page
 * session, event domains. Shutdown also copes with an object that got only partway through it.
 */
#include "tests/support/cdp_client.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tests::support {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Steps back over lines + 1 newlines, as the first one found normally ends the last line. With
// "a\nb\nc\n" and 2 it stops at the newline after "a" and returns "b\nc\n". Text with fewer
// newlines comes back whole.
std::string Tail(const std::string& text, std::size_t lines) {
  std::size_t pos = text.size();
  for (std::size_t n = 0; n <= lines && pos > 0; ++n) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

// Returns a path that can be executed, or an empty string. A name with a slash is checked as it
// stands, without a search; otherwise the first match in PATH order wins.
std::string FindProgram(const std::string& binary) {
  if (binary.find('/') != std::string::npos) return ::access(binary.c_str(), X_OK) == 0 ? binary : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry would turn the candidate into "/name", a file in the root directory.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + binary;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The text of a console call's arguments, as the console shows them.
std::string ArgumentsText(const json& args) {
  std::string out;
  if (!args.is_array()) return out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    // Strings go in without quotes and other plain values as JSON. An object has no value here,
    // only a description, and undefined has just its type, so ("n", 3, {a: 1}) gives "n 3 Object".
    if (a.contains("value")) {
      out += a["value"].is_string() ? a["value"].get<std::string>() : a["value"].dump();
    } else if (a.contains("description")) {
      out += a["description"].get<std::string>();
    } else if (a.contains("type")) {
      out += a["type"].get<std::string>();
    }
  }
  return out;
}

}  // namespace

bool Browser::Installed(const std::string& binary) { return !FindProgram(binary).empty(); }

// Every failure returns early with the error set and the browser pointer null; the half-built
// object is then destroyed, and its destructor ends whatever was already started.
Browser::LaunchResult Browser::Launch(BrowserOptions opts) {
  LaunchResult out;
  const std::string program = FindProgram(opts.binary);
  if (program.empty()) {
    out.error = opts.binary + ": not found";
    return out;
  }
  std::unique_ptr<Browser> b(new Browser());
  b->opts_ = opts;
  // The profile is fresh and private; nothing in the background may reach the network.
  auto started = DaemonProcess::Start({
      .binary = program,
      .args = {"--headless", "--no-sandbox", "--remote-debugging-port=0", "--user-data-dir={tmp}/profile",
               "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-extensions",
               "--disable-sync", "--disable-background-networking", "--disable-component-update",
               "--disable-default-apps", "--disable-dev-shm-usage", "about:blank"},
      .wait_port = -1,
  });
  if (!started) {
    out.error = started.error;
    return out;
  }
  b->process_ = std::move(started.process);

  // The browser names its debugging port and endpoint in this file once it listens.
  const auto port_file = b->process_->tmp_dir() / "profile" / "DevToolsActivePort";
  const auto deadline = Clock::now() + opts.start_timeout;
  std::string port, path;
  for (;;) {
    // The file is opened anew each round because it may not exist yet or may hold only its first
    // line. The port counts only once the endpoint path on the second line can be read too.
    std::ifstream in(port_file);
    if (in && std::getline(in, port) && std::getline(in, path) && !port.empty() &&
        path.rfind("/devtools/browser/", 0) == 0)
      break;
    // A browser that died ends the wait at once instead of using up the whole start timeout.
    if (!b->process_->running() || Clock::now() >= deadline) {
      out.error = std::string(b->process_->running() ? "no debugging port in time" : "the browser exited") +
                  "; its last output:\n" + Tail(b->output(), 20);
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  b->io_ = std::make_unique<pkg::net::IoThread>(1);
  pkg::net::ws::DialOptions dial;
  dial.handshake_timeout = std::chrono::milliseconds(opts.start_timeout);
  auto r = pkg::net::ws::DialSync(b->io_->executor(), "ws://127.0.0.1:" + port + path, dial);
  if (!r) {
    out.error = "dial the browser: " + r.error + " " + r.http_body;
    return out;
  }
  b->conn_ = r.conn;
  // The reader has to run before the first Send, which sleeps until ReadLoop stores its answer.
  // The raw pointer stays valid when the unique_ptr is moved out, and Shutdown joins the thread
  // before the object goes.
  b->reader_ = std::thread([raw = b.get()] { raw->ReadLoop(); });

  // These two commands address the browser itself, so they carry no session. Flattened attachment
  // lets the page's messages travel on this same socket, marked with a session id.
  CdpReply target = b->Send("Target.createTarget", {{"url", "about:blank"}}, "");
  if (!target.ok()) {
    out.error = "Target.createTarget: " + target.error;
    return out;
  }
  CdpReply attach = b->Send("Target.attachToTarget",
                            {{"targetId", target.result.value("targetId", "")}, {"flatten", true}}, "");
  if (!attach.ok()) {
    out.error = "Target.attachToTarget: " + attach.error;
    return out;
  }
  // Call reads the session id, so it must be stored before the domains are enabled below.
  b->session_ = attach.result.value("sessionId", "");
  // A domain sends its events only once enabled. Without Page.enable no load event would arrive,
  // and Navigate would wait until its timeout.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"}) {
    CdpReply on = b->Call(domain);
    if (!on.ok()) {
      out.error = std::string(domain) + ": " + on.error;
      return out;
    }
  }
  out.browser = std::move(b);
  return out;
}

Browser::~Browser() { Shutdown(); }

// The order matters: CloseNow makes the reader's blocking read return so the join can finish, and
// only then are the connection and its IO thread released. Each step checks its member, since a
// failed Launch leaves some of them unset.
void Browser::Shutdown() {
  if (process_ && process_->running()) {
    if (conn_ && conn_->is_open()) {
      // Asks for an orderly end; the reply may never come, as the browser closes the socket.
      json msg = {{"id", 0}, {"method", "Browser.close"}};
      conn_->WriteSync(pkg::net::ws::MessageType::kText, msg.dump(), std::chrono::seconds(2));
    }
    // Still running after that: SIGTERM, then the whole process group is killed.
    if (process_->Wait(std::chrono::seconds(5)) == INT_MIN) process_->Stop();
  }
  if (conn_) conn_->CloseNow();
  if (reader_.joinable()) reader_.join();
  conn_.reset();
  if (io_) io_->Stop();
  io_.reset();
  process_.reset();  // removes the profile
}

// Runs on the reader thread until a read fails. A message with an integer id answers a command;
// other objects are events, and text that doesn't parse is dropped without an exception.
void Browser::ReadLoop() {
  pkg::net::ws::Message m;
  for (;;) {
    if (conn_->ReadSync(m)) break;
    json msg = json::parse(m.payload, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) continue;
    if (msg.contains("id") && msg["id"].is_number_integer()) {
      const auto id = msg["id"].get<std::int64_t>();
      std::lock_guard lock(mu_);
      replies_[id] = std::move(msg);
      cv_.notify_all();
    } else {
      OnEvent(msg);
    }
  }
  // Waiters check this flag, so a lost connection wakes them now instead of after their full
  // timeout.
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Runs on the reader thread. Events that change nothing a waiter looks at return without waking
// anyone.
void Browser::OnEvent(const json& msg) {
  const std::string method = msg.value("method", "");
  const json params = msg.value("params", json::object());
  std::lock_guard lock(mu_);
  if (method == "Page.loadEventFired") {
    ++loads_;
  } else if (method == "Runtime.consoleAPICalled") {
    console_.push_back({params.value("type", ""), ArgumentsText(params.value("args", json::array()))});
  } else if (method == "Runtime.exceptionThrown") {
    const json details = params.value("exceptionDetails", json::object());
    std::string text = details.value("text", "");
    if (details.contains("exception") && details["exception"].contains("description"))
      text += " " + details["exception"]["description"].get<std::string>();
    console_.push_back({"exception", text});
  } else if (method == "Log.entryAdded") {
    const json entry = params.value("entry", json::object());
    console_.push_back({"log:" + entry.value("source", ""), entry.value("text", "")});
  } else {
    return;
  }
  cv_.notify_all();
}

// The mutex is held to take an id and again to wait, but not during the write, so the reader can
// keep storing messages. Ids are not reused, so an answer that comes after its call timed out
// can't be taken for a later one. The write and the wait each get the full call timeout.
CdpReply Browser::Send(const std::string& method, json params, const std::string& session) {
  CdpReply reply;
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      reply.error = "the browser connection is closed";
      return reply;
    }
    id = next_id_++;
  }
  json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  if (auto ec = conn_->WriteSync(pkg::net::ws::MessageType::kText, msg.dump(), opts_.call_timeout)) {
    reply.error = "write " + method + ": " + ec.message();
    return reply;
  }
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so an answer that arrived during the write is not
  // missed.
  if (!cv_.wait_for(lock, opts_.call_timeout, [&] { return closed_ || replies_.count(id) != 0; })) {
    reply.error = method + ": no answer in time";
    return reply;
  }
  // The answer is looked up before closure is reported, so one that came just before the
  // connection ended still counts.
  auto it = replies_.find(id);
  if (it == replies_.end()) {
    reply.error = method + ": the browser connection closed";
    return reply;
  }
  json answer = std::move(it->second);
  replies_.erase(it);
  if (answer.contains("error")) {
    reply.error = method + ": " + answer["error"].value("message", answer["error"].dump());
  } else {
    reply.result = answer.value("result", json::object());
  }
  return reply;
}

CdpReply Browser::Call(const std::string& method, json params) { return Send(method, std::move(params), session_); }

// The load count is read before the command goes out, because the load event can arrive ahead of
// the command's own answer. If the count was 4, the wait ends at 5.
bool Browser::Navigate(const std::string& url) {
  std::uint64_t before;
  {
    std::lock_guard lock(mu_);
    before = loads_;
  }
  CdpReply r = Call("Page.navigate", {{"url", url}});
  if (!r.ok()) {
    last_error_ = r.error;
    return false;
  }
  // A failed load, such as a refused connection, is a successful protocol answer that carries an
  // error text.
  if (auto err = r.result.value("errorText", ""); !err.empty()) {
    last_error_ = "navigate " + url + ": " + err;
    return false;
  }
  // A change of the fragment alone stays in the document: there is no loader and no load event.
  if (!r.result.contains("loaderId")) return true;
  std::unique_lock lock(mu_);
  // Closure also ends the wait, so an unchanged count after waking still means the page did not
  // load.
  if (!cv_.wait_for(lock, opts_.call_timeout, [&] { return closed_ || loads_ > before; }) || loads_ == before) {
    last_error_ = "navigate " + url + ": no load event";
    return false;
  }
  return true;
}

EvalResult Browser::Evaluate(const std::string& expression) {
  EvalResult out;
  CdpReply r = Call("Runtime.evaluate",
                    {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (!r.ok()) {
    out.error = r.error;
    return out;
  }
  // A throw or a rejected promise comes inside a successful answer, so r.ok() alone doesn't reveal
  // it.
  if (r.result.contains("exceptionDetails")) {
    const json& d = r.result["exceptionDetails"];
    out.error = d.value("text", "exception");
    if (d.contains("exception") && d["exception"].contains("description"))
      out.error += " " + d["exception"]["description"].get<std::string>();
    return out;
  }
  const json value = r.result.value("result", json::object());
  // An undefined result has no value field and becomes JSON null.
  out.value = value.contains("value") ? value["value"] : json();
  return out;
}

// The double negation turns truthy results such as "abc" or 1 into true, and it makes a promise
// true at once, without awaiting it. A probe that throws is retried, as the page may not be ready.
// The deadline is checked after each probe, so even a zero timeout evaluates once.
bool Browser::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string probe = "!!(" + expression + ")";
  for (;;) {
    EvalResult r = Evaluate(probe);
    if (r.ok() && r.value == true) return true;
    last_error_ = r.ok() ? "still false: " + expression : r.error;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// Returns a copy, because the reader thread may append while the caller walks the list.
std::vector<ConsoleEntry> Browser::Console() const {
  std::lock_guard lock(mu_);
  return console_;
}

void Browser::ClearConsole() {
  std::lock_guard lock(mu_);
  console_.clear();
}

std::string Browser::output() const { return process_ ? process_->stdout_text() + process_->stderr_text() : ""; }

}  // namespace tests::support
