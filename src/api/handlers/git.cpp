// GitService and "wexlamdev.getGitStats": the git module's snapshot and
// index operations on the current working directory, as API messages.
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/handlers/wexlam_dev_service.h"
#include "services/git/git.h"

namespace wexlam::handlers {

namespace {

// Clamps into the uint32 range of the proto fields instead of wrapping: -3 becomes 0 and
// 5000000000 becomes 4294967295.
uint32_t toUint32(int64_t n) {
  return static_cast<uint32_t>(std::clamp<int64_t>(n, 0, std::numeric_limits<uint32_t>::max()));
}

// Paths travel in text fields: a name that is not UTF-8 goes in git's
// quoted form.
void addPaths(google::protobuf::RepeatedPtrField<std::string>* out, const std::vector<std::string>& paths) {
  // Reserve takes an int, so the size is cast down. Each path is stored in its display form rather
  // than as raw bytes.
  out->Reserve(static_cast<int>(paths.size()));
  for (const auto& p : paths) out->Add(git::DisplayPath(p));
}

// Copies the snapshot into the API message. Every count passes through toUint32, and each path
// list and file path goes through DisplayPath. The snapshot's hunk counts have no field here and
// are dropped.
v1::GitWorktreeStats toProto(const git::GitStatsSnapshot& s) {
  v1::GitWorktreeStats out;
  out.set_repo_root(s.RepoRoot);
  out.set_changed_file_count(toUint32(s.ChangedFileCount));
  out.set_staged_file_count(toUint32(s.StagedFileCount));
  out.set_unstaged_file_count(toUint32(s.UnstagedFileCount));
  out.set_added_line_count(toUint32(s.TotalAddedLineCount));
  out.set_removed_line_count(toUint32(s.TotalRemovedLineCount));
  out.set_staged_added_line_count(toUint32(s.StagedAddedLineCount));
  out.set_staged_removed_line_count(toUint32(s.StagedRemovedLineCount));
  out.set_unstaged_added_line_count(toUint32(s.UnstagedAddedLineCount));
  out.set_unstaged_removed_line_count(toUint32(s.UnstagedRemovedLineCount));
  addPaths(out.mutable_changed_paths(), s.ChangedPaths);
  addPaths(out.mutable_staged_paths(), s.StagedPaths);
  addPaths(out.mutable_unstaged_paths(), s.UnstagedPaths);
  out.mutable_files()->Reserve(static_cast<int>(s.Files.size()));
  // File entries keep the snapshot's order, and each entry clamps its six line counts on its own.
  for (const auto& f : s.Files) {
    v1::GitWorktreeFileStats* o = out.add_files();
    o->set_path(git::DisplayPath(f.Path));
    o->set_is_staged(f.IsStaged);
    o->set_is_changed(f.IsChanged);
    o->set_is_untracked(f.IsUntracked);
    o->set_added_line_count(toUint32(f.AddedLineCount));
    o->set_removed_line_count(toUint32(f.RemovedLineCount));
    o->set_staged_added_line_count(toUint32(f.StagedAddedLineCount));
    o->set_staged_removed_line_count(toUint32(f.StagedRemovedLineCount));
    o->set_unstaged_added_line_count(toUint32(f.UnstagedAddedLineCount));
    o->set_unstaged_removed_line_count(toUint32(f.UnstagedRemovedLineCount));
  }
  return out;
}

// Builds the JSON counterpart of addPaths, with each path likewise in display form.
boost::json::array jsonPaths(const std::vector<std::string>& paths) {
  boost::json::array a;
  a.reserve(paths.size());
  for (const auto& p : paths) a.emplace_back(git::DisplayPath(p));
  return a;
}

// The statistics record under its own field names.
boost::json::object statsJSON(const git::GitStatsSnapshot& s) {
  // The file objects are built first so that they can be moved into the top-level object.
  boost::json::array files;
  files.reserve(s.Files.size());
  for (const auto& f : s.Files) {
    files.emplace_back(boost::json::object{
        {"Path", git::DisplayPath(f.Path)},
        {"IsStaged", f.IsStaged},
        {"IsChanged", f.IsChanged},
        {"IsUntracked", f.IsUntracked},
        {"AddedLineCount", f.AddedLineCount},
        {"RemovedLineCount", f.RemovedLineCount},
        {"StagedAddedLineCount", f.StagedAddedLineCount},
        {"StagedRemovedLineCount", f.StagedRemovedLineCount},
        {"UnstagedAddedLineCount", f.UnstagedAddedLineCount},
        {"UnstagedRemovedLineCount", f.UnstagedRemovedLineCount},
    });
  }
  // Unlike toProto, the counts go in unclamped as the snapshot's own integers, and the three hunk
  // counts are included.
  return boost::json::object{
      {"RepoRoot", s.RepoRoot},
      {"ChangedFileCount", s.ChangedFileCount},
      {"StagedFileCount", s.StagedFileCount},
      {"UnstagedFileCount", s.UnstagedFileCount},
      {"TotalHunkCount", s.TotalHunkCount},
      {"StagedHunkCount", s.StagedHunkCount},
      {"UnstagedHunkCount", s.UnstagedHunkCount},
      {"TotalAddedLineCount", s.TotalAddedLineCount},
      {"TotalRemovedLineCount", s.TotalRemovedLineCount},
      {"StagedAddedLineCount", s.StagedAddedLineCount},
      {"StagedRemovedLineCount", s.StagedRemovedLineCount},
      {"UnstagedAddedLineCount", s.UnstagedAddedLineCount},
      {"UnstagedRemovedLineCount", s.UnstagedRemovedLineCount},
      {"ChangedPaths", jsonPaths(s.ChangedPaths)},
      {"StagedPaths", jsonPaths(s.StagedPaths)},
      {"UnstagedPaths", jsonPaths(s.UnstagedPaths)},
      {"Files", std::move(files)},
  };
}

}  // namespace

// Builds the file list from one diff read and the statistics from a second read made by
// GetGitWorktreeStats. The two reads can therefore describe slightly different worktree states if
// files change in between.
runtime::Result<v1::GetGitDiffResponse> WexlamDevService::GetGitDiff(const runtime::Context& ctx,
                                                                     const google::protobuf::Empty& req) {
  auto snap = git::ReadGitDiff(CurrentWorkingDir());
  if (!snap) return runtime::Fail(snap.error());
  v1::GetGitDiffResponse resp;
  resp.mutable_file_statuses()->Reserve(static_cast<int>(snap->FileStatuses.size()));
  for (const auto& st : snap->FileStatuses) {
    v1::GitFileStatus* o = resp.add_file_statuses();
    o->set_path(git::DisplayPath(st.Path));
    o->set_is_staged(st.IsStaged);
    o->set_is_changed(st.IsChanged);
    o->set_is_untracked(st.IsUntracked);
  }
  // The statistics come from a read of their own, as GetGitWorktreeStats
  // answers them.
  auto stats = GetGitWorktreeStats(ctx, req);
  // If the second read fails, the whole call fails even though the first read succeeded and the
  // file list was already filled.
  if (!stats) return runtime::Fail(stats.error());
  resp.set_repo_root(std::move(snap->RepoRoot));
  resp.set_diff(std::move(snap->Diff));
  resp.set_staged_diff(std::move(snap->StagedDiff));
  resp.set_unstaged_diff(std::move(snap->UnstagedDiff));
  *resp.mutable_worktree_stats() = std::move(*stats->mutable_worktree_stats());
  return resp;
}

runtime::Result<v1::GetGitWorktreeStatsResponse> WexlamDevService::GetGitWorktreeStats(
    const runtime::Context&, const google::protobuf::Empty&) {
  // Reads from the working directory current at call time, which SetCurrentWorkingDir can change
  // between calls.
  auto snap = git::ReadGitDiff(CurrentWorkingDir());
  if (!snap) return runtime::Fail(snap.error());
  v1::GetGitWorktreeStatsResponse resp;
  *resp.mutable_worktree_stats() = toProto(snap->WorktreeStats);
  return resp;
}

runtime::Result<google::protobuf::Empty> WexlamDevService::ApplyGitPatch(const runtime::Context&,
                                                                         const v1::ApplyGitPatchRequest& req) {
  // Only UNSTAGE and DISCARD are matched explicitly. Every other enum value, including ones added
  // later, falls back to "stage".
  std::string_view mode = "stage";  // also unspecified and unknown values
  if (req.mode() == v1::APPLY_GIT_PATCH_MODE_UNSTAGE) mode = "unstage";
  if (req.mode() == v1::APPLY_GIT_PATCH_MODE_DISCARD) mode = "discard";
  if (auto st = git::ApplyGitPatch(CurrentWorkingDir(), req.patch(), mode); !st) return runtime::Fail(st.error());
  return google::protobuf::Empty();
}

runtime::Result<google::protobuf::Empty> WexlamDevService::StageGitFiles(const runtime::Context&,
                                                                         const v1::GitFilesRequest& req) {
  // The repeated field is copied into a plain vector because that is the parameter type the git
  // module takes.
  std::vector<std::string> paths(req.paths().begin(), req.paths().end());
  if (auto st = git::StageGitFiles(CurrentWorkingDir(), paths); !st) return runtime::Fail(st.error());
  return google::protobuf::Empty();
}

runtime::Result<google::protobuf::Empty> WexlamDevService::UnstageGitFiles(const runtime::Context&,
                                                                           const v1::GitFilesRequest& req) {
  std::vector<std::string> paths(req.paths().begin(), req.paths().end());
  if (auto st = git::UnstageGitFiles(CurrentWorkingDir(), paths); !st) return runtime::Fail(st.error());
  return google::protobuf::Empty();
}

// Uses a fixed label rather than MethodLabel, because this method is registered by hand and has no
// schema name.
jsonrpc::HandlerResult WexlamDevService::GetGitStats(const runtime::Context&) {
  constexpr std::string_view kLabel = "wexlamdev.getGitStats";
  auto snap = git::ReadGitDiff(CurrentWorkingDir());
  if (!snap) return std::unexpected(*jsonrpc::WrapError(kLabel, snap.error()));
  // The statistics are serialized to JSON text and then parsed into a Struct. Struct stores every
  // number as a double, so counts above 2^53 would lose precision.
  const std::string text = boost::json::serialize(statsJSON(snap->WorktreeStats));
  auto result = std::make_unique<google::protobuf::Struct>();
  const auto status = google::protobuf::util::JsonStringToMessage(text, result.get());
  // A failed parse becomes an internal error carrying the protobuf status message, with no method
  // label.
  if (!status.ok()) return std::unexpected(jsonrpc::InternalError(std::string(status.message().data(), status.message().size())));
  return result;
}

}  // namespace wexlam::handlers
