// The agent's shell tabs: an ordered list of tabs, one of them selected,
// each with a shell on a pseudo-terminal, a title, a size, its last known
// directory and the tail of its output.
//
// Every change bumps the state version and is persisted to the terminal
// state file; changes of the tab list, the selection and a tab's metadata
// are also announced as "wexlam/terminalState". Shell output goes to the
// sessions as live "terminal_output" frames. At construction the tabs of
// the previous run come back with fresh shells, their old output kept.
//
// Writing the state file. Output changes the state on every read of a
// shell (up to 4 KiB), and the file holds up to 64 KiB of output per tab,
// so writing it per change would cost far more than the output itself.
// Output therefore only marks the state dirty; one writer task writes the
// newest state at most once per persist delay. Changes of the tab list,
// selection or metadata are written at once, before they are announced.
// Every write carries the version of its snapshot, and a snapshot that is
// not newer than the one already written is never written, so the file
// never goes back to an older state. Close writes the final state.
//
// Flow control. A shell's reader task hands each read to the live sender
// itself, so when the sessions are slow the live sender's bounded wait
// slows the reader, and through the pty the program in the shell; memory
// held per shell is the 4 KiB read buffer and the 64 KiB output tail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/live_json_sender.h"
#include "internal/jsonrpc/notifier.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "services/terminal/process.h"
#include "wexlam/dev/agent/v1/terminal.pb.h"

namespace wexlam::terminal {

namespace v1 = wexlam::dev::agent::v1;

// The most output kept per tab.
inline constexpr size_t kMaxRecentOutput = 65536;
// The size of one read from a shell, and so the most bytes per live frame.
inline constexpr size_t kTerminalReadBuffer = 4096;
// How long output may stay unwritten to the state file.
inline constexpr std::chrono::milliseconds kTerminalPersistDelay{200};

inline constexpr std::string_view kTerminalStateMethod = "wexlam/terminalState";

class TerminalManager {
 public:
  virtual ~TerminalManager() = default;
  // At least one tab and a selection; opens a first tab in `dir` if needed.
  virtual void EnsureInitialized(std::string_view dir) = 0;
  virtual v1::GetTerminalStateResponse Snapshot(bool includeRecentOutput) = 0;
  // Never fails: a shell that cannot start gives an EXITED tab whose output
  // says why. The result includes the recent output.
  virtual runtime::Result<v1::TerminalTab> OpenTab(const runtime::Context& ctx, const v1::OpenTerminalTabRequest* req,
                                                   std::string_view defaultDir) = 0;
  virtual runtime::Status SelectTab(const runtime::Context& ctx, std::string_view tabID) = 0;
  virtual runtime::Status ClearTab(const runtime::Context& ctx, std::string_view tabID) = 0;
  virtual runtime::Status ResizeTab(const runtime::Context& ctx, const v1::ResizeTerminalTabRequest* req) = 0;
  virtual runtime::Status CloseTab(const runtime::Context& ctx, std::string_view tabID) = 0;
  virtual runtime::Status WriteInput(const runtime::Context& ctx, std::string_view sessionID,
                                     std::string_view data) = 0;
  // Writes the final state, closes every shell and waits for their tasks.
  // The file keeps the tabs (running ones OPEN), so the next start restores
  // them.
  virtual runtime::Status Close() = 0;
};

using StartProcessFunc = std::function<runtime::Result<TerminalProcessPtr>(const std::string& dir, int columns,
                                                                           int rows)>;

struct TerminalManagerOptions {
  // Starts a shell; tests replace it to make starts fail.
  StartProcessFunc startProcess = StartTerminalProcess;
  runtime::Clock::duration persistDelay = kTerminalPersistDelay;
};

// Trims both strings, restores the persisted tabs (an empty stateFile: no
// persistence). notifier and liveSender may be null; they must outlive the
// manager, which must be closed (or destroyed) before them.
std::unique_ptr<TerminalManager> NewTerminalManager(runtime::LoggerPtr logger, jsonrpc::Notifier* notifier,
                                                    core::LiveJSONSender* liveSender, std::string_view workspaceDir,
                                                    std::string_view stateFile,
                                                    TerminalManagerOptions options = {});

// Statistics of the state file writes, for benchmarks and tests.
struct TerminalPersistStats {
  uint64_t writes = 0;
  uint64_t bytes = 0;
};
TerminalPersistStats GetPersistStats(TerminalManager& manager);

// The title number rule: the largest N over titles "Terminal N" (at least
// one space, optional sign, text after N ignored), plus one.
std::string NextTabTitle(const std::vector<std::string>& existingTitles);

// Appends `chunk` to `output`, keeping only its last kMaxRecentOutput bytes.
void AppendTerminalRecentOutput(std::string& output, std::string_view chunk);

}  // namespace wexlam::terminal
