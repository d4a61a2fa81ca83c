// The log objects of structured records and of application events.
//
// Each object writes its members into the structured core's object encoder
// (MarshalLogObject) and has a JSON form of its own (AppendJSON), used where
// an event is written as text. The two differ on purpose: the JSON form of
// Error says "Id" where the record says "ID", the JSON form of Resource keeps
// RequestID fourth where the record puts "RequestId" last, and the JSON form
// sorts the keys of Data and always writes Date.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/logcore/logcore.h"
#include "platform/timefmt/timefmt.h"

namespace quindle::logger {

// A value of Event.Data: null, a boolean, a number, a string, a list, a map,
// a log object, or a value that has no JSON form at all.
class Value final : public logcore::JSONMarshaler {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), int_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : kind_(std::is_signed_v<T> ? Kind::kInt : Kind::kUint), int_(static_cast<int64_t>(v)) {}
  Value(double d) : kind_(Kind::kFloat), float_(d) {}
  Value(std::string s) : kind_(Kind::kString), str_(std::move(s)) {}
  Value(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  Value(std::vector<Value> list);
  Value(std::map<std::string, Value> map);
  // A log object: a nested object in structured records; in JSON form its
  // own JSON form when it has one, else the members it writes.
  Value(std::shared_ptr<const logcore::ObjectMarshaler> object);

  // A value that cannot be written as JSON (a function, a channel); typeName
  // names it in the error: "json: unsupported type: <typeName>".
  static Value Unsupported(std::string typeName);

  // Best effort from a value of unknown type: a Value, strings, integers,
  // floating-point numbers and booleans convert; anything else has no JSON
  // form; an empty std::any is null.
  static Value FromAny(const std::any& v);

  // The log object, or nullptr.
  const logcore::ObjectMarshaler* LogObject() const { return object_.get(); }

  // Errors: "json: unsupported type: <name>", "json: unsupported value: NaN".
  Status AppendJSON(std::string& out, bool escapeHTML) const override;

  // Plain text form for the detailed fallback ("map[a:1 b:x]").
  void AppendText(std::string& out) const;

 private:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap, kObject, kUnsupported };

  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double float_ = 0;
  std::string str_;  // string, or the type name of an unsupported value
  std::shared_ptr<const std::vector<Value>> list_;
  std::shared_ptr<const std::map<std::string, Value>> map_;
  std::shared_ptr<const logcore::ObjectMarshaler> object_;
};

using DataMap = std::map<std::string, Value>;

// A log object with a JSON form of its own.
class LogObject : public logcore::ObjectMarshaler, public logcore::JSONMarshaler {
 public:
  virtual ~LogObject() = default;
};

// An error attached to an event.
struct Error final : LogObject {
  std::string ID;
  std::string Message;
  std::string Type;
  std::string StackTrace;

  void MarshalLogObject(logcore::ObjectEncoder& enc) const override;
  Status AppendJSON(std::string& out, bool escapeHTML) const override;
};

// An application event (LogEvent) and the event part of every structured
// record.
struct Event final : LogObject {
  timefmt::Time Date = timefmt::ZeroTime();  // unset: the zero time, as everywhere else
  std::string Source;
  std::string LogLevel;
  std::string Message;
  std::string ID;
  std::string Description;
  int64_t Duration = 0;
  std::shared_ptr<const logger::Error> Error;
  DataMap Data;
  std::shared_ptr<const logcore::ObjectMarshaler> Audit;

  void MarshalLogObject(logcore::ObjectEncoder& enc) const override;
  // Fails when a Data value or the Audit object has no JSON form, or when
  // Date has no RFC 3339 text (a year outside 0..9999).
  Status AppendJSON(std::string& out, bool escapeHTML) const override;
};

// The request identities of a record.
struct Resource final : LogObject {
  std::string ClientID;
  std::string PartnerID;
  std::string CorrelationID;
  std::string RequestID;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string AgentID;
  std::string EndpointID;

  void MarshalLogObject(logcore::ObjectEncoder& enc) const override;
  Status AppendJSON(std::string& out, bool escapeHTML) const override;
};

struct Host final : LogObject {
  Host() = default;
  explicit Host(std::string name) : Name(std::move(name)) {}
  std::string Name;

  void MarshalLogObject(logcore::ObjectEncoder& enc) const override;
  Status AppendJSON(std::string& out, bool escapeHTML) const override;
};

struct Service final : LogObject {
  Service() = default;
  Service(std::string name, std::string version, std::string owner, std::string buildNumber, std::string commitSHA,
          std::string buildVersion, std::string environment)
      : Name(std::move(name)), Version(std::move(version)), Owner(std::move(owner)),
        BuildNumber(std::move(buildNumber)), CommitSHA(std::move(commitSHA)), BuildVersion(std::move(buildVersion)),
        Environment(std::move(environment)) {}

  std::string Name;
  std::string Version;
  std::string Owner;
  std::string BuildNumber;
  std::string CommitSHA;
  std::string BuildVersion;
  std::string Environment;

  void MarshalLogObject(logcore::ObjectEncoder& enc) const override;
  Status AppendJSON(std::string& out, bool escapeHTML) const override;
};

// The content of one record.
struct LogContent final : LogObject {
  logger::Event Event;
  logger::Resource Resource;

  void MarshalLogObject(logcore::ObjectEncoder& enc) const override;
  Status AppendJSON(std::string& out, bool escapeHTML) const override;
  // The detailed text form, each field as name:value, for when the JSON form
  // fails: {Event:{Date:... Source:... ...} Resource:{ClientID:... ...}}.
  std::string DetailedText() const;
};

// The JSON text of a log object as the JSON writer makes it: its own JSON
// form when it has one, else the members that MarshalLogObject writes.
Status AppendLogObjectJSON(std::string& out, const logcore::ObjectMarshaler& obj, bool escapeHTML);

}  // namespace quindle::logger
