#include "pkg/dispatcher/hub.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "pkg/kit/log.h"

namespace pkg::dispatcher {

namespace {
// A hash map keeps its bucket array after its entries have gone: shrink it once it is mostly
// empty, so a crowd of connections that came and went leaves nothing behind. Each shrink at
// least halves the array, so the cost is spread over the erasures.
template <class Map>
void ShrinkHubTable(Map& m) {
  if (m.empty()) {
    if (m.bucket_count() > 16) Map().swap(m);
  } else if (m.bucket_count() > 64 && m.size() * 8 < m.bucket_count()) {
    m.rehash(0);
  }
}
}  // namespace

std::shared_ptr<ComputeConn> Hub::AddCompute(ConnType type, std::optional<Key> id,
                                             std::string peer, std::string proxy_host,
                                             std::shared_ptr<Outbox> out) {
  auto c = std::make_shared<ComputeConn>();
  c->serial = next_serial_.fetch_add(1, std::memory_order_relaxed);
  c->id = id;
  c->type = type;
  c->peer = std::move(peer);
  c->proxy_host = std::move(proxy_host);
  c->out = std::move(out);
  std::unique_lock lk(mu_);
  compute_conns_.push_back(c);
  return c;
}

void Hub::RemoveCompute(const ComputeConn& conn) {
  std::unique_lock lk(mu_);
  std::erase_if(compute_conns_, [&](const auto& c) { return c.get() == &conn; });
  const auto owner = conn.owner_ref();
  std::lock_guard recent(recent_mu_);
  std::erase_if(consoles_compute_, [&](const auto& kv) {
    if (kv.second != owner) return false;
    recent_.erase(kv.first);
    return true;
  });
  ShrinkHubTable(consoles_compute_);
  ShrinkHubTable(recent_);
  if (compute_conns_.empty()) compute_conns_.shrink_to_fit();
}

std::shared_ptr<Progress> Hub::FromCompute(const ComputeConn& conn, const MessagePtr& m) {
  const Key& key = m->key();
  if (conn.type == ConnType::kConsole) {
    KLOG_V(4, "looking for key {}", KeyText(key));
    bool known;
    {
      std::shared_lock lk(mu_);
      known = consoles_compute_.contains(key);
    }
    if (!known) {
      std::unique_lock lk(mu_);
      // Another producer may have taught the key in between; the first one keeps it.
      if (consoles_compute_.try_emplace(key, conn.owner_ref()).second) {
        KLOG_V(4, "new key from compute {}/{}", KeyText(key),
               conn.id ? KeyText(*conn.id) : std::string("<nil>"));
      }
    }
  }
  std::shared_lock lk(mu_);
  if (auto it = clients_.find(key); it != clients_.end()) {
    for (const auto& s : it->second.sockets) {
      KLOG_V(3, "sending {}", MessageTypeName(m->type()));
      s->Push(m);
    }
  }
  KLOG_V(6, "[{}], [{} bytes]", KeyText(key), m->payload().size());
  if (conn.type != ConnType::kConsole) return nullptr;
  auto p = progress_.find(key);
  if (p != progress_.end()) return p->second;
  // Kept under the shared lock: a watcher being stored (under the exclusive one) either finds
  // this frame among the recent output or is there before it.
  KeepRecent(key, m->payload());
  return nullptr;
}

void Hub::KeepRecent(const Key& key, std::string_view payload) {
  if (payload.empty()) return;
  if (payload.size() > kRecentBytes) payload.remove_prefix(payload.size() - kRecentBytes);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(recent_mu_);
  Recent& r = recent_[key];
  while (!r.chunks.empty() && now - r.chunks.front().first > kRecentWindow) {
    r.bytes -= r.chunks.front().second.size();
    r.chunks.pop_front();
  }
  // Small frames of the same second share a chunk (a console echoing keystrokes costs no entry
  // per byte); whole chunks drop out once the newer ones hold kRecentBytes, and the buffer of
  // one that drops out carries the next, so a full-rate stream costs one copy per frame.
  if (!r.chunks.empty() && now - r.chunks.back().first < std::chrono::seconds(1) &&
      r.chunks.back().second.size() + payload.size() <= kRecentChunk) {
    r.chunks.back().second.append(payload);
    r.bytes += payload.size();
  } else {
    std::string buffer;
    if (!r.chunks.empty() && r.bytes - r.chunks.front().second.size() + payload.size() >= kRecentBytes) {
      buffer = std::move(r.chunks.front().second);
      r.bytes -= buffer.size();
      r.chunks.pop_front();
    }
    buffer.assign(payload);
    r.chunks.emplace_back(now, std::move(buffer));
    r.bytes += payload.size();
  }
  while (r.chunks.size() > 1 && r.bytes - r.chunks.front().second.size() >= kRecentBytes) {
    r.bytes -= r.chunks.front().second.size();
    r.chunks.pop_front();
  }
}

std::size_t Hub::recent_bytes(const Key& key) const {
  std::lock_guard lk(recent_mu_);
  auto it = recent_.find(key);
  return it == recent_.end() ? 0 : it->second.bytes;
}

void Hub::AddFrontend(const Key& key, ConnType type, std::shared_ptr<Outbox> out) {
  std::unique_lock lk(mu_);
  auto [it, fresh] = clients_.try_emplace(key);
  if (fresh) it->second.type = type;
  it->second.sockets.push_back(std::move(out));
  ++frontend_sockets_;
  KLOG_V(3, "dispatcher state: {}", StringLocked());
}

void Hub::RemoveFrontend(const Key& key, const Outbox* out) {
  std::unique_lock lk(mu_);
  auto it = clients_.find(key);
  if (it != clients_.end()) {
    auto& v = it->second.sockets;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i].get() == out) {
        v[i] = std::move(v.back());  // order is not kept: the last one takes the place
        v.pop_back();
        --frontend_sockets_;
        break;
      }
    }
    if (v.empty()) {
      KLOG_V(3, "deleting mapping for {}", KeyText(key));
      clients_.erase(it);
      ShrinkHubTable(clients_);
    }
  }
  KLOG_V(3, "dispatcher state: {}", StringLocked());
}

void Hub::FromFrontend(const MessagePtr& m) {
  std::shared_lock lk(mu_);
  if (m->type() == kPing) {
    for (const auto& c : compute_conns_) c->out->Push(m);
    return;
  }
  auto it = consoles_compute_.find(m->key());
  if (it == consoles_compute_.end()) {
    pkg::kit::log::Info("console key {} not found, input dropped", ShortKeyText(m->key()));
    return;
  }
  for (const auto& c : compute_conns_) {
    if (c->serial == it->second && c->type == ConnType::kConsole) {
      c->out->Push(m);
      return;
    }
  }
}

bool Hub::HasProgress(const Key& key) const {
  std::shared_lock lk(mu_);
  return progress_.contains(key);
}

Hub::SetProgressResult Hub::SetProgress(const Key& key, std::shared_ptr<Progress> p,
                                        const ProgressLimits& limits,
                                        std::vector<Upstream>* replayed) {
  const std::size_t bytes = p->expected().bytes();
  std::unique_lock lk(mu_);
  auto it = progress_.find(key);
  const std::size_t replaced = it == progress_.end() ? 0 : it->second->expected().bytes();
  if (it == progress_.end() && progress_.size() >= limits.max_entries) return SetProgressResult::kTooMany;
  if (progress_bytes_ - replaced + bytes > limits.max_total_bytes) return SetProgressResult::kFull;
  progress_bytes_ = progress_bytes_ - replaced + bytes;
  {
    std::lock_guard recent(recent_mu_);
    if (auto r = recent_.find(key); r != recent_.end()) {
      // Read before the watcher is visible, so the frames after these reach it in order.
      std::vector<Upstream> matched;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& [when, bytes] : r->second.chunks) {
        if (now - when <= kRecentWindow) p->ProcessMessage(bytes, key, matched);
      }
      recent_.erase(r);
      ShrinkHubTable(recent_);
      if (replayed) std::move(matched.begin(), matched.end(), std::back_inserter(*replayed));
    }
  }
  if (it == progress_.end()) {
    progress_.emplace(key, std::move(p));
  } else {
    it->second = std::move(p);
  }
  return SetProgressResult::kStored;
}

bool Hub::RemoveProgress(const Key& key) {
  std::unique_lock lk(mu_);
  {
    // What the console printed before belongs to the watch that ends here.
    std::lock_guard recent(recent_mu_);
    if (recent_.erase(key)) ShrinkHubTable(recent_);
  }
  auto it = progress_.find(key);
  if (it == progress_.end()) return false;
  progress_bytes_ -= it->second->expected().bytes();
  progress_.erase(it);
  ShrinkHubTable(progress_);
  return true;
}

std::size_t Hub::progress_count() const {
  std::shared_lock lk(mu_);
  return progress_.size();
}

std::string Hub::String() const {
  std::shared_lock lk(mu_);
  return StringLocked();
}

std::string Hub::StringLocked() const {
  std::string s = "computes [";
  for (const auto& c : compute_conns_) {
    s += c->peer;
    s += '/';
    s += ConnTypeName(c->type);
    s += ',';
  }
  s += "] clients [";
  for (const auto& [key, client] : clients_) {
    s += ShortKeyText(key);
    s += '/';
    s += ConnTypeName(client.type);
    s += '/';
    s += std::to_string(client.sockets.size());
    s += ',';
  }
  s += ']';
  return s;
}

std::size_t Hub::compute_count() const {
  std::shared_lock lk(mu_);
  return compute_conns_.size();
}

std::size_t Hub::frontend_socket_count() const {
  std::shared_lock lk(mu_);
  return frontend_sockets_;
}

std::size_t Hub::frontend_sockets_of(const Key& key) const {
  std::shared_lock lk(mu_);
  auto it = clients_.find(key);
  return it == clients_.end() ? 0 : it->second.sockets.size();
}

std::size_t Hub::TableBuckets() const {
  std::shared_lock lk(mu_);
  std::lock_guard recent(recent_mu_);
  return consoles_compute_.bucket_count() + clients_.bucket_count() + progress_.bucket_count() +
         recent_.bucket_count() + compute_conns_.capacity();
}

std::size_t Hub::frontend_key_count() const {
  std::shared_lock lk(mu_);
  return clients_.size();
}

std::optional<std::uint64_t> Hub::OwnerOf(const Key& key) const {
  std::shared_lock lk(mu_);
  auto it = consoles_compute_.find(key);
  if (it == consoles_compute_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pkg::dispatcher
