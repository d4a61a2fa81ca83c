/*
 * Builds the version report from the build metadata and writes it as one JSON object.
 * CreateVersion asks GetMetadata for the record and maps it through NewVersion. EncodeVersion
 * appends each key and value by hand in field order, so the text has no spaces. WriteVersion
 * chains the two and passes the whole text to the writer in one Write, stopping at the first error
 * so that nothing is written on failure.
 */
#include "common/app/version.h"

#include "common/app/version_internal.h"
#include "platform/json/json.h"

namespace quindle::app {

namespace {

void appendKey(std::string& out, std::string_view key) {
  // The comma goes before every key except the first; a size of 1 means out holds only the opening
  // brace, so EncodeVersion must start out as exactly "{".
  if (out.size() > 1) out += ',';
  json::AppendString(out, key);
  out += ':';
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  json::AppendString(out, value);
}

// On a formatting failure out is left untouched, because the key is appended only after the time
// has formatted.
Status appendTime(std::string& out, std::string_view key, const timefmt::Time& t) {
  auto text = timefmt::FormatRFC3339Nano(t);
  if (!text) return std::unexpected(text.error());
  appendText(out, key, *text);
  return {};
}

}  // namespace

Version NewVersion(const Metadata& m) {
  Version v;
  v.Name = m.StringFileInfo.Filename;
  v.FileVersion = m.FixedFileInfo.FileVersion.String();
  v.ProductVersion = m.StringFileInfo.ProductVersion;
  v.BuildSHA = m.BuildSHA;
  v.CompiledOn = m.CompiledOn;
  v.RunningSince = m.RunningSince;
  return v;
}

Result<std::string> EncodeVersion(const Version& v) {
  std::string out = "{";
  appendText(out, "name", v.Name);
  appendText(out, "file_version", v.FileVersion);
  appendText(out, "product_version", v.ProductVersion);
  // NewVersion never fills LastModifiedOn, so this encodes the ZeroTime default from the header
  // unless a caller sets it.
  if (auto s = appendTime(out, "lastModifiedOn", v.LastModifiedOn); !s) return std::unexpected(s.error());
  appendText(out, "build_sha", v.BuildSHA);
  if (auto s = appendTime(out, "compiled_on", v.CompiledOn); !s) return std::unexpected(s.error());
  if (auto s = appendTime(out, "running_since", v.RunningSince); !s) return std::unexpected(s.error());
  out += '}';
  return out;
}

Result<Version> CreateVersion() {
  MetadataResult m = GetMetadata();
  // The metadata is read only when no error came back.
  if (m.error) return std::unexpected(*m.error);
  return NewVersion(*m.metadata);
}

Status WriteVersion(io::Writer& w) {
  auto v = CreateVersion();
  if (!v) return std::unexpected(v.error());
  auto text = EncodeVersion(*v);
  if (!text) return std::unexpected(text.error());
  return w.Write(*text);
}

}  // namespace quindle::app
