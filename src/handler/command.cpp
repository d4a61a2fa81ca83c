/*
 * Serves the query command. Handle takes the task input from a header or the request body, parses
 * it as a Base64 or plain JSON list of paths, expands one environment reference per path, and
 * gathers each path's status through fs_. The results are encoded into a JSON array and returned
 * as the response. transactionID_ is set at the start of each Handle and is read by every log call
 * and response built afterwards, so a Command handles one request at a time. Any failure before
 * the encoding step becomes an error response sent to the errors broker path with status 500.
 */
#include "src/handler/command.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "common/plugin/protocol/headers.h"
#include "common/runtime/logger/logger.h"
#include "platform/encoding/base64.h"
#include "platform/fsys/fsys.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "src/handler/command_internal.h"
#include "src/handler/filemetadata_linux.h"
#include "src/model/codes.h"

namespace quindle::handler {

namespace {

constexpr std::string_view kPlatform = "linux";
constexpr std::string_view kPersist = "true";

// Returns at once when an earlier time has already failed, so only the first formatting error is
// kept. The offset is zeroed because the seconds are absolute, so the text is always written in
// UTC with a "Z".
void appendTime(std::string& out, std::string_view key, const std::optional<timefmt::Time>& t,
                std::optional<Error>& err) {
  if (!t || err) return;
  timefmt::Time utc = *t;
  utc.offsetSeconds = 0;
  auto text = timefmt::FormatRFC3339Nano(utc);
  if (!text) {
    err = text.error();
    return;
  }
  out.append(",\"").append(key).append("\":\"").append(*text).push_back('"');
}

// Keys are written in a fixed order. isDirectory appears only when true and sizeInBytes always
// appears; each time, version or count appears only when set or non-zero.
void appendAttributes(std::string& out, const Attributes& a, std::optional<Error>& err) {
  out.append(",\"attributes\":{");
  if (a.IsDirectory) out.append("\"isDirectory\":true,");
  out.append("\"sizeInBytes\":").append(std::to_string(a.SizeInBytes));
  appendTime(out, "created", a.Created, err);
  appendTime(out, "lastModified", a.LastModified, err);
  appendTime(out, "lastAccessed", a.LastAccessed, err);
  if (!a.FileVersion.empty()) {
    out.append(",\"fileVersion\":");
    json::AppendString(out, a.FileVersion);
  }
  if (!a.ProductVersion.empty()) {
    out.append(",\"productVersion\":");
    json::AppendString(out, a.ProductVersion);
  }
  if (a.FileCount != 0) out.append(",\"fileCount\":").append(std::to_string(a.FileCount));
  if (a.DirCount != 0) out.append(",\"dirCount\":").append(std::to_string(a.DirCount));
  out.push_back('}');
}

}  // namespace

// Latin-1 encoding makes \w and the markers match single bytes, so a path that is not valid UTF-8
// (such as "\xff$QTEST_A\xfe") still matches. Errors are not logged here; the caller checks ok().
std::unique_ptr<RE2> compileEnvPattern() {
  RE2::Options options;  // Perl syntax, leftmost-first
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return std::make_unique<RE2>(re2::StringPiece(kEnvPattern.data(), kEnvPattern.size()), options);
}

Expansion isPathWithEnvVariable(const RE2& pattern, std::string_view path) {
  re2::StringPiece text(path.data(), path.size());
  re2::StringPiece match;
  // With one submatch slot, match receives the whole leftmost match, e.g. "$QTEST_A" out of
  // "$QTEST_A/%QTEST_HOME%".
  if (!pattern.Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) return {};
  std::string_view matched(match.data(), match.size());
  // A match of the first alternative always holds '%', and one of the second never does, so the
  // marker tells which form matched.
  const char marker = matched.find('%') != std::string_view::npos ? '%' : '$';
  return replaceEnvVariable(path, matched, marker);
}

Expansion replaceEnvVariable(std::string_view path, std::string_view matched, char marker) {
  // Strips every marker from both ends: "%%QTEST_HOME%" and "$$QTEST_HOME" both give the name
  // QTEST_HOME.
  std::string_view name = matched;
  while (!name.empty() && name.front() == marker) name.remove_prefix(1);
  while (!name.empty() && name.back() == marker) name.remove_suffix(1);
  if (name.empty()) return {};
  const char* value = std::getenv(std::string(name).c_str());
  // Unset and empty variables give {"", false}, so the caller stats the path as it was sent.
  if (value == nullptr || *value == '\0') return {};
  Expansion out{.path = {}, .applied = true};
  size_t pos = 0;
  // Searches the original path for every occurrence of matched, not only the matched spot:
  // "$QTEST_A/$QTEST_AB" gives "/a//aB". Because pos moves past each hit in path, the inserted
  // value is never searched.
  for (size_t hit; (hit = path.find(matched, pos)) != std::string_view::npos; pos = hit + matched.size()) {
    // A lookup path of PATH_MAX bytes or more can only fail with "file name
    // too long": once past it, the rest stays as it is (a NUL in it still
    // counts), which keeps memory near the size of the request.
    if (out.path.size() >= PATH_MAX) break;
    out.path.append(path.substr(pos, hit - pos)).append(value);
  }
  // After the loop or the break, the rest of path is copied byte for byte, including any
  // unexpanded references.
  out.path.append(path.substr(pos));
  return out;
}

Result<std::string> encodeEntries(std::span<const Entry> entries) {
  std::string out;
  out.reserve(entries.size() * 160 + 2);
  out.push_back('[');
  std::optional<Error> err;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i > 0) out.push_back(',');
    out.append("{\"path\":");
    json::AppendString(out, e.Path);
    out.append(e.Exists ? ",\"exists\":true,\"platform\":" : ",\"exists\":false,\"platform\":");
    json::AppendString(out, e.Platform);
    if (e.Attributes) appendAttributes(out, *e.Attributes, err);
    // The first formatting error aborts the whole body; no partial array is returned.
    if (err) return std::unexpected(*err);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

protocol::Response createResponseBody(std::string body, std::string_view brokerPath, std::string_view persist,
                                      protocol::ResponseStatus status, std::string_view transactionID) {
  protocol::Response r = protocol::NewResponse();
  r.Body = std::make_unique<io::StringReader>(std::move(body));
  r.Headers.SetKeyValue(protocol::kHeaderContentType, "text/json");
  // An empty broker path or persist flag leaves its header out entirely, while the request id
  // header is always set, even when it is empty.
  if (!brokerPath.empty()) r.Headers.SetKeyValue(protocol::kHeaderBrokerPath, std::string(brokerPath));
  if (!persist.empty()) r.Headers.SetKeyValue(protocol::kHeaderPersistData, std::string(persist));
  r.Headers.SetKeyValue(protocol::kHeaderRequestId, std::string(transactionID));
  r.TransactionID = std::string(transactionID);
  r.Status = status;
  return r;
}

Command::Command(std::shared_ptr<const model::QuindleConfig> cfg, std::shared_ptr<logger::Log> log,
                 fsys::FileSystem& fs)
    : cfg_(std::move(cfg)), logger_(std::move(log)), fs_(fs) {}

std::unique_ptr<Command> newCommand(std::shared_ptr<const model::QuindleConfig> cfg) {
  // fsys::BatchedSystem() is bound to the fs_ reference, so what it returns has to outlive the
  // command.
  return std::make_unique<Command>(std::move(cfg), logger::Get(), fsys::BatchedSystem());
}

protocol::HandleResult Command::Handle(protocol::Request& req) {
  // Set before anything can fail so that error logs and error responses carry it; a missing header
  // leaves it empty.
  transactionID_ = req.Headers.GetKeyValue(protocol::kHeaderRequestId);

  auto input = extractTaskInput(req);
  if (!input) return errorResponse(input.error());
  // Only a truly empty input counts as blank here; whitespace goes on to parsing and fails there.
  if (input->empty()) return errorResponse(Error(std::string(model::kErrTaskInputIsBlank)));
  logger_->Info(transactionID_, "received request body: %s", *input);

  auto paths = parseTaskInput(*input);
  if (!paths) return errorResponse(paths.error());

  // Compiled once per request, and only for a request that needs it: the
  // pattern matches nothing in a path without '%' or '$'.
  std::unique_ptr<RE2> pattern;
  std::vector<Entry> entries;
  entries.reserve(paths->size());
  // Each path is moved into its Entry, which leaves *paths holding moved-from strings.
  for (std::string& path : *paths) {
    Entry entry{.Path = std::move(path), .Exists = false, .Platform = std::string(kPlatform), .Attributes = {}};
    Expansion expanded;
    // A cheap byte check keeps the regex from being compiled for requests whose paths cannot match
    // it.
    if (entry.Path.find_first_of("%$") != std::string::npos) {
      if (!pattern) pattern = compileEnvPattern();
      // A pattern that fails to compile fails the whole request, not just this path.
      if (!pattern->ok()) return errorResponse(Error(pattern->error()));
      expanded = isPathWithEnvVariable(*pattern, entry.Path);
    }
    // The lookup uses the expanded form, while Entry.Path keeps the text as sent.
    gatherFileMetaData(expanded.applied ? expanded.path : entry.Path, entry);
    entries.push_back(std::move(entry));
  }
  return makeResponse(entries);
}

Result<std::string> Command::extractTaskInput(protocol::Request& req) {
  // A present header wins even when it is empty, and the body is then never read.
  if (req.Headers.Contains(protocol::kHeaderTaskInput)) {
    return req.Headers.GetKeyValue(protocol::kHeaderTaskInput);
  }
  // No body gives an empty input, which Handle reports as blank.
  if (!req.Body) return std::string();
  auto body = io::ReadAll(*req.Body);
  if (!body) {
    logger_->Error(transactionID_, model::kErrProcessingTask, "error reading task input %s", body.error());
    return std::unexpected(body.error());
  }
  return std::move(*body);
}

Result<std::vector<std::string>> Command::parseTaskInput(const std::string& input) {
  // Base64 first; text that does not decode is read as plain JSON. Decoded
  // text that is not a list is an error of its own: no second attempt.
  if (auto decoded = encoding::Base64Decode(input)) {
    auto list = json::ParseStringList(*decoded);
    if (!list) {
      logger_->Error(transactionID_, model::kErrProcessingTask,
                     "error occurred while unmarshaling file paths from decoded task input: %s", list.error());
    }
    return list;
  }
  auto list = json::ParseStringList(input);
  if (!list) {
    logger_->Error(transactionID_, model::kErrProcessingTask,
                   "error occurred while unmarshaling file paths from plain task input: %s", list.error());
  }
  return list;
}

protocol::HandleResult Command::makeResponse(const std::vector<Entry>& entries) {
  auto body = encodeEntries(entries);
  if (!body) return errorResponse(body.error());
  logger_->Debug(transactionID_, "send response for /command: %s", *body);
  // A null config gives an empty data path, which drops the broker path header.
  std::string_view dataPath = cfg_ ? std::string_view(cfg_->AgentPath.Data) : std::string_view();
  return protocol::HandleResult{
      createResponseBody(std::move(*body), dataPath, kPersist, protocol::kStatusOK, transactionID_), std::nullopt};
}

protocol::HandleResult Command::errorResponse(const Error& err) {
  // The error's message becomes the body, and the error is also returned so the caller can tell
  // failure from success.
  return protocol::HandleResult{createResponseBody(err.Message(), model::kErrorsBrokerPath, kPersist,
                                                   protocol::kStatusInternalServerError, transactionID_),
                                err};
}

void Command::gatherFileMetaData(const std::string& lookupPath, Entry& entry) {
  struct stat st;
  // A non-zero r is a negated errno, negated again for PathError. Flags 0 follow links, so a
  // dangling link reads as missing.
  if (int r = fs_.StatPath(lookupPath, &st, 0); r != 0) {
    logger_->Debug(transactionID_, "target file or directory: %s, was not founded with error: %s", lookupPath,
                   PathError("stat", lookupPath, -r));
    return;
  }
  // Exists and Attributes are set together, before the details, so the two always agree.
  entry.Exists = true;
  entry.Attributes.emplace();
  gatherFileDetails(entry, st);
  Attributes& a = *entry.Attributes;
  // Set after gatherFileDetails, so these two fields come from st whatever that call writes. A
  // file returns here with counts left at 0.
  a.IsDirectory = S_ISDIR(st.st_mode);
  a.SizeInBytes = st.st_size;
  if (!a.IsDirectory) return;

  walk::WalkReport report;
  // The walk's size replaces st_size only on success; on failure the directory keeps its own
  // st_size and counts 0.
  auto size = walk::dirSize(lookupPath, {.fs = &fs_, .report = &report});
  logger_->Debug(transactionID_, "size walk of %s: %d entries, %d status queries batched, %d plain, at most %d walkers",
                 lookupPath, report.entries, report.batched, report.plain, report.walkers);
  if (!size) {
    logger_->Error(transactionID_, model::kErrProcessingTask, "gathering size for directory: %s, with error: %s",
                   lookupPath, size.error());
    return;
  }
  a.SizeInBytes = size->size;

  // Counts are taken only after a successful walk; if they fail, the walk's size stays and the
  // counts remain 0.
  auto counts = getFileAndDirCount(lookupPath);
  if (!counts) {
    logger_->Error(transactionID_, model::kErrFetchingData, "Error while getting file count; error: %s",
                   counts.error());
    return;
  }
  a.FileCount = counts->files;
  a.DirCount = counts->dirs;
}

Result<walk::EntryCounts> Command::getFileAndDirCount(const std::string& lookupPath) {
  // O_DIRECTORY makes the open fail for anything but a directory. A failed Fd holds a negated
  // errno, which is why Get() is negated for PathError.
  const fsys::Fd dir = fs_.OpenPath(lookupPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (!dir) {
    Error err = PathError("open", lookupPath, -dir.Get());
    logger_->Error(transactionID_, model::kErrFetchingData, "Error while opening the directory");
    return std::unexpected(err);
  }
  auto counts = walk::countEntries(dir.Get(), lookupPath, fs_);
  if (!counts) logger_->Error(transactionID_, model::kErrFetchingData, "Error while reading the directory");
  return counts;
}

}  // namespace quindle::handler
