#include "halvora/mcp/mcp_server.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "halvora/core/logging.hpp"
#include "halvora/mcp/frame_reader.hpp"
#include "halvora/mcp/protocol.hpp"

namespace halvora {
namespace {

// After end of input: how long the messages already received may still be
// answered, then how long cancelled children get to go. Together well under
// the second a client waits for its server to end.
constexpr std::chrono::milliseconds kDrainGrace{600};
constexpr std::chrono::milliseconds kCancelGrace{250};
constexpr std::size_t kReadBytes = std::size_t{64} << 10;

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.mcp.server"); }

// What the reader and the worker share; owned by both, so a worker left
// running past the grace never touches freed memory.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<mcp::Frame> frames;
  bool closed = false;    // no more frames will come
  bool finished = false;  // the worker has returned
};

void answer_frames(const std::shared_ptr<Inbox>& inbox, const Env& env, ProtocolStdio& stdio) {
  mcp::McpSession session(env);
  bool peer_gone = false;
  for (;;) {
    mcp::Frame frame;
    {
      std::unique_lock lock(inbox->mutex);
      inbox->changed.wait(lock, [&] { return !inbox->frames.empty() || inbox->closed; });
      if (inbox->frames.empty()) break;
      frame = std::move(inbox->frames.front());
      inbox->frames.pop_front();
    }
    const std::optional<std::string> reply = session.handle(frame);
    if (!reply || peer_gone) continue;
    if (const Status written = stdio.write(*reply + "\n"); !written) {
      logger()->warn("MCP client stopped reading: {}", written.message());
      peer_gone = true;
    }
  }
  const std::lock_guard lock(inbox->mutex);
  inbox->finished = true;
  inbox->changed.notify_all();
}

bool wait_finished(Inbox& inbox, std::chrono::milliseconds limit) {
  std::unique_lock lock(inbox.mutex);
  return inbox.changed.wait_for(lock, limit, [&] { return inbox.finished; });
}

}  // namespace

Status serve_mcp(ProcessServices& services, ProtocolStdio& stdio) {
  auto inbox = std::make_shared<Inbox>();
  std::thread worker([inbox, &env = services.env(), &stdio] { answer_frames(inbox, env, stdio); });
  logger()->info("MCP server started");

  mcp::FrameReader reader;
  std::vector<char> buffer(kReadBytes);
  for (;;) {
    const Result<std::size_t> got = stdio.read(buffer.data(), buffer.size());
    if (!got) logger()->warn("{}", got.error().message);
    if (!got || got.value() == 0) break;
    std::vector<mcp::Frame> frames = reader.feed(std::string_view(buffer.data(), got.value()));
    if (frames.empty()) continue;
    const std::lock_guard lock(inbox->mutex);
    for (mcp::Frame& frame : frames) inbox->frames.push_back(std::move(frame));
    inbox->changed.notify_all();
  }
  if (reader.pending_bytes() > 0) {
    logger()->warn("MCP input ended inside a message; {} bytes dropped", reader.pending_bytes());
  }
  {
    const std::lock_guard lock(inbox->mutex);
    inbox->closed = true;
    inbox->changed.notify_all();
  }
  if (!wait_finished(*inbox, kDrainGrace)) {
    {
      const std::lock_guard lock(inbox->mutex);
      inbox->frames.clear();
    }
    services.runner().cancel_all();
    if (!wait_finished(*inbox, kCancelGrace)) {
      worker.detach();
      return Status::failure("an MCP call was still running at end of input");
    }
  }
  worker.join();
  logger()->info("MCP client closed the connection");
  return {};
}

}  // namespace halvora
