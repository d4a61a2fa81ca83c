#include "common/app/metadata.h"

#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>

#include "common/app/metadata_internal.h"
#include "platform/ascii/ascii.h"
#include "quindle/build_record.h"

namespace quindle::app {

namespace {

// Ordered, so that of two keys naming the same field the later one wins.
using Json = nlohmann::ordered_json;

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::null: return "null";
    default: return "number " + v.dump();
  }
}

struct Field {
  std::string_view key;
  std::function<void(const Json&, const std::string& path)> decode;
};

// Decodes the embedded record onto a Metadata. The first error is kept and
// decoding goes on, so one bad value costs only its own field.
class Decoder {
 public:
  std::optional<Error> error() const { return first_; }

  void Object(const Json& v, const std::string& path, std::span<const Field> fields) {
    if (v.is_null()) return;
    if (!v.is_object()) return typeError(v, path, "object");
    for (const auto& [key, value] : v.items()) {
      if (const Field* f = match(fields, key)) f->decode(value, path.empty() ? std::string(f->key)
                                                                             : path + "." + std::string(f->key));
    }
  }

  void Int(const Json& v, const std::string& path, int64_t& out) {
    if (v.is_null()) return;
    if (v.is_number_integer() &&
        (!v.is_number_unsigned() ||
         v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      out = v.get<int64_t>();
      return;
    }
    typeError(v, path, "int64");
  }

  void String(const Json& v, const std::string& path, std::string& out) {
    if (v.is_null()) return;
    if (v.is_string()) {
      out = v.get<std::string>();
      return;
    }
    typeError(v, path, "string");
  }

  void Time(const Json& v, const std::string& path, timefmt::Time& out) {
    if (v.is_null()) return;
    if (v.is_string()) {
      auto t = timefmt::ParseRFC3339(v.get<std::string>());
      if (t) {
        out = *t;
      } else if (!first_) {
        first_ = Error("json: field " + path + ": " + t.error().Message());
      }
      return;
    }
    typeError(v, path, "time");
  }

  void Version(const Json& v, const std::string& path, SymanticVersion& out) {
    const Field fields[] = {
        {"major", [&](const Json& x, const std::string& p) { Int(x, p, out.Major); }},
        {"minor", [&](const Json& x, const std::string& p) { Int(x, p, out.Minor); }},
        {"patch", [&](const Json& x, const std::string& p) { Int(x, p, out.Patch); }},
        {"build", [&](const Json& x, const std::string& p) { Int(x, p, out.Build); }},
    };
    Object(v, path, fields);
  }

 private:
  // An exact match first, then one without regard to letter case.
  static const Field* match(std::span<const Field> fields, std::string_view key) {
    for (const Field& f : fields) {
      if (f.key == key) return &f;
    }
    for (const Field& f : fields) {
      if (ascii::EqualFold(f.key, key)) return &f;
    }
    return nullptr;
  }

  void typeError(const Json& v, const std::string& path, std::string_view type) {
    if (first_) return;
    first_ = Error("json: cannot unmarshal " + kindOf(v) + " into field " +
                   (path.empty() ? std::string("Metadata") : path) + " of type " + std::string(type));
  }

  std::optional<Error> first_;
};

struct ProcessRecord {
  std::mutex mu;
  std::shared_ptr<const Metadata> record;
  std::optional<BuildInputs> inputs;
  std::shared_ptr<io::Writer> out;
};

ProcessRecord& processRecord() {
  static ProcessRecord* r = new ProcessRecord;  // never destroyed: read until the very end
  return *r;
}

}  // namespace

std::string SymanticVersion::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch) + "." +
         std::to_string(Build);
}

Status DecodeVersionRecord(std::string_view json, Metadata& m) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::exception& e) {
    return Fail(std::string("version record: ") + e.what());
  }

  Decoder d;
  const Field fixed[] = {
      {"FileVersion",
       [&](const Json& v, const std::string& p) { d.Version(v, p, m.FixedFileInfo.FileVersion); }},
      {"ProductVersion",
       [&](const Json& v, const std::string& p) { d.Version(v, p, m.FixedFileInfo.ProductVersion); }},
      {"FileType", [&](const Json& v, const std::string& p) { d.String(v, p, m.FixedFileInfo.FileType); }},
  };
  auto& s = m.StringFileInfo;
  const Field strings[] = {
      {"FileDescription", [&](const Json& v, const std::string& p) { d.String(v, p, s.Description); }},
      {"LegalCopyright", [&](const Json& v, const std::string& p) { d.String(v, p, s.Copyright); }},
      {"OriginalFilename", [&](const Json& v, const std::string& p) { d.String(v, p, s.Filename); }},
      {"ProductVersion", [&](const Json& v, const std::string& p) { d.String(v, p, s.ProductVersion); }},
      {"ProductName", [&](const Json& v, const std::string& p) { d.String(v, p, s.ProductName); }},
  };
  const Field top[] = {
      {"FixedFileInfo", [&](const Json& v, const std::string& p) { d.Object(v, p, fixed); }},
      {"StringFileInfo", [&](const Json& v, const std::string& p) { d.Object(v, p, strings); }},
      {"RunningSince", [&](const Json& v, const std::string& p) { d.Time(v, p, m.RunningSince); }},
      {"CompiledOn", [&](const Json& v, const std::string& p) { d.Time(v, p, m.CompiledOn); }},
      {"BuildSHA", [&](const Json& v, const std::string& p) { d.String(v, p, m.BuildSHA); }},
  };
  d.Object(doc, "", top);
  if (auto err = d.error()) return std::unexpected(*err);
  return {};
}

BuildInputs EmbeddedBuildInputs() {
  return BuildInputs{build::kVersionRecord, build::kCompiledOn, build::kBuildSHA};
}

MetadataResult NewMetadata(const BuildInputs& inputs, io::Writer& out) {
  auto m = std::make_shared<Metadata>();
  auto compiled = timefmt::ParseRFC1123Z(inputs.compiledOn);
  if (!compiled) (void)out.Write(compiled.error().Message() + "\n");
  m->CompiledOn = compiled ? *compiled : timefmt::NowLocal();
  m->RunningSince = timefmt::NowLocal();
  m->BuildSHA = inputs.buildSHA;
  auto decoded = DecodeVersionRecord(inputs.versionRecord, *m);
  MetadataResult r{m, std::nullopt};
  if (!decoded) r.error = decoded.error();
  return r;
}

MetadataResult GetMetadata() {
  ProcessRecord& p = processRecord();
  std::lock_guard lock(p.mu);
  if (p.record) return {p.record, std::nullopt};
  const BuildInputs inputs = p.inputs ? *p.inputs : EmbeddedBuildInputs();
  MetadataResult r = NewMetadata(inputs, p.out ? *p.out : *io::Stdout());
  p.record = r.metadata;
  return r;
}

void SetBuildInputsForTest(std::optional<BuildInputs> inputs, std::shared_ptr<io::Writer> out) {
  ProcessRecord& p = processRecord();
  std::lock_guard lock(p.mu);
  p.record.reset();
  p.inputs = std::move(inputs);
  p.out = std::move(out);
}

}  // namespace quindle::app
