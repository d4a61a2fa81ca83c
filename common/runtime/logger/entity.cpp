/*
 * Turns the logger's entities and Data values into two outputs: members written one by one into
 * the structured core's ObjectEncoder, and a standalone JSON text appended to a string.
 * ObjectWriter handles the braces, commas and key escaping for every hand-built JSON object.
 * Value::AppendJSON recurses through lists, maps and log objects and stops at the first failure.
 * AppendLogObjectJSON uses an object's own AppendJSON when it has one; otherwise it replays
 * MarshalLogObject into JSONFormEncoder, which writes JSON and keeps only the first error.
 * DetailedText builds a plain name:value text, with text fallbacks wherever a JSON path could
 * fail.
 */
#include "common/runtime/logger/entity.h"

#include <charconv>
#include <cmath>
#include <concepts>
#include <typeinfo>

#include "platform/json/json.h"

namespace quindle::logger {

namespace {

// The JSON writer: U+2028 and U+2029 are always escaped; < > & only when
// asked (the writer's default, off inside structured records).
json::Escaping writerEscaping(bool escapeHTML) {
  json::Escaping e;
  // Only the html flag is set here; every other Escaping setting keeps the writer's default.
  e.html = escapeHTML;
  return e;
}

using json::AppendInt;

// Numbers as JSON writers commonly print them: shortest round-trip digits,
// plain decimal between 1e-6 and 1e21, exponent form outside ("1e-7", "1e+21").
void appendFloat(std::string& out, double v) {
  char buf[400];
  const double a = std::fabs(v);
  // Zero takes the fixed branch, so it prints "0". For example, 1e21 and 1e-7 take the scientific
  // branch, while 100.0 and 1.5 take the fixed branch and print "100" and "1.5".
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (exp) {
    const size_t n = text.size();
    // to_chars writes at least two exponent digits, so 1e-7 comes out "1e-07". When the last four
    // characters are e, -, 0 and a digit, the zero is erased to give "1e-7". A positive exponent
    // is never below 21 on this branch, so it needs no trimming.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
}

Status appendTime(std::string& out, const timefmt::Time& t) {
  // The time is formatted as RFC 3339 text with nanoseconds. A time the formatter rejects, such as
  // one in year 10000, fails with the formatter's message appended.
  auto text = timefmt::FormatRFC3339Nano(t);
  if (!text) return Fail("json: error calling MarshalJSON for type time.Time: " + text.error().Message());
  json::AppendString(out, *text);
  return {};
}

// Writes one JSON object member by member.
class ObjectWriter {
 public:
  // The opening brace is written at construction. Nothing writes the closing brace except close(),
  // so every caller must call it explicitly.
  ObjectWriter(std::string& out, bool escapeHTML) : out_(out), esc_(writerEscaping(escapeHTML)) { out_ += '{'; }
  void key(std::string_view k) {
    // A comma goes before every key but the first, so key() followed by a raw value and string()
    // can be mixed freely within one object.
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendString(out_, k, esc_);
    out_ += ':';
  }
  void string(std::string_view k, std::string_view v) {
    key(k);
    json::AppendString(out_, v, esc_);
  }
  void stringIfSet(std::string_view k, std::string_view v) {
    // An empty value leaves out the whole member, key included.
    if (!v.empty()) string(k, v);
  }
  void close() { out_ += '}'; }
  // Gives callers the buffer so they can append a raw value right after key().
  std::string& out() { return out_; }

 private:
  std::string& out_;
  json::Escaping esc_;
  bool first_ = true;
};

// The JSON form of a log object without one of its own: the members it
// writes, in the JSON writer's escaping.
class JSONFormEncoder final : public logcore::ObjectEncoder {
 public:
  // escapeHTML_ is kept so that nested objects and reflected values get the same escaping as this
  // object's own keys and strings.
  JSONFormEncoder(std::string& out, bool escapeHTML) : w_(out, escapeHTML), escapeHTML_(escapeHTML) {}

  void AddString(std::string_view key, std::string_view value) override { w_.string(key, value); }
  void AddInt64(std::string_view key, int64_t value) override {
    w_.key(key);
    AppendInt(w_.out(), value);
  }
  void AddTime(std::string_view key, const timefmt::Time& value) override {
    w_.key(key);
    remember(appendTime(w_.out(), value));
  }
  void AddObject(std::string_view key, const logcore::ObjectMarshaler& value) override {
    w_.key(key);
    remember(AppendLogObjectJSON(w_.out(), value, escapeHTML_));
  }
  // Unlike the other Add methods, this one both remembers the status and returns it. A caller may
  // ignore the result, as Event::MarshalLogObject does, and finish() still reports the first
  // failure.
  Status AddReflected(std::string_view key, const logcore::JSONMarshaler& value) override {
    w_.key(key);
    Status st = value.AppendJSON(w_.out(), escapeHTML_);
    remember(st);
    return st;
  }

  // The object is closed even after a failure. The first remembered error, if any, is then
  // returned.
  Status finish() {
    w_.close();
    if (err_) return std::unexpected(*err_);
    return {};
  }

 private:
  void remember(const Status& st) {
    // Only the first failure is kept; any later ones are dropped.
    if (!st && !err_) err_ = st.error();
  }

  ObjectWriter w_;
  bool escapeHTML_;
  std::optional<quindle::Error> err_;
};

void appendTextTime(std::string& out, const timefmt::Time& t) {
  // This never fails. A time with no RFC 3339 text prints as "unix:" followed by its Unix seconds.
  if (auto text = timefmt::FormatRFC3339Nano(t)) {
    out += *text;
  } else {
    out += "unix:";
    AppendInt(out, t.unixSeconds);
  }
}

}  // namespace

// ---- Value ---------------------------------------------------------------

Value::Value(std::vector<Value> list)
    : kind_(Kind::kList), list_(std::make_shared<const std::vector<Value>>(std::move(list))) {}

Value::Value(std::map<std::string, Value> map)
    : kind_(Kind::kMap), map_(std::make_shared<const std::map<std::string, Value>>(std::move(map))) {}

Value::Value(std::shared_ptr<const logcore::ObjectMarshaler> object) : object_(std::move(object)) {
  // A null pointer becomes a null value, so the kObject cases and LogObject() never see an empty
  // object_.
  kind_ = object_ ? Kind::kObject : Kind::kNull;
}

Value Value::Unsupported(std::string typeName) {
  Value v;
  v.kind_ = Kind::kUnsupported;
  // The type name is stored in str_, which both the JSON error and the "<name>" text form read.
  v.str_ = std::move(typeName);
  return v;
}

Value Value::FromAny(const std::any& v) {
  // Each any_cast matches one exact stored type only. A stored short or float, for example,
  // matches none of them and becomes Unsupported, named by type().name(), whose text differs
  // between implementations.
  if (!v.has_value()) return Value();
  if (auto* p = std::any_cast<Value>(&v)) return *p;
  if (auto* p = std::any_cast<std::string>(&v)) return Value(*p);
  // The C string is copied into a string Value; a null pointer becomes the empty string.
  if (auto* p = std::any_cast<const char*>(&v)) return Value(*p);
  if (auto* p = std::any_cast<bool>(&v)) return Value(*p);
  if (auto* p = std::any_cast<int>(&v)) return Value(*p);
  if (auto* p = std::any_cast<long>(&v)) return Value(*p);
  if (auto* p = std::any_cast<long long>(&v)) return Value(*p);
  if (auto* p = std::any_cast<unsigned>(&v)) return Value(*p);
  if (auto* p = std::any_cast<unsigned long>(&v)) return Value(*p);
  if (auto* p = std::any_cast<double>(&v)) return Value(*p);
  if (auto* p = std::any_cast<std::shared_ptr<const logcore::ObjectMarshaler>>(&v)) return Value(*p);
  return Unsupported(v.type().name());
}

Status Value::AppendJSON(std::string& out, bool escapeHTML) const {
  switch (kind_) {
    case Kind::kNull: out += "null"; return {};
    // A boolean is kept in int_ as 0 or 1.
    case Kind::kBool: out += int_ ? "true" : "false"; return {};
    case Kind::kInt: AppendInt(out, int_); return {};
    // An unsigned value is kept as the int64_t bit pattern and cast back here, so
    // 18446744073709551615 comes out unchanged.
    case Kind::kUint: AppendInt(out, static_cast<uint64_t>(int_)); return {};
    case Kind::kFloat:
      // NaN and the infinities have no JSON text, so the whole call fails with the message naming
      // the value.
      if (std::isnan(float_)) return Fail("json: unsupported value: NaN");
      if (std::isinf(float_))
        return Fail(float_ > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      appendFloat(out, float_);
      return {};
    case Kind::kString: json::AppendString(out, str_, writerEscaping(escapeHTML)); return {};
    case Kind::kList: {
      out += '[';
      for (size_t i = 0; i < list_->size(); ++i) {
        if (i) out += ',';
        // The first failing element ends the call with its status, and nothing after it is
        // written.
        if (auto st = (*list_)[i].AppendJSON(out, escapeHTML); !st) return st;
      }
      out += ']';
      return {};
    }
    case Kind::kMap: {
      // std::map iterates in key order, so map members always come out sorted by key; {b:1,
      // a:null}, for example, gives {"a":null,"b":1}.
      ObjectWriter w(out, escapeHTML);
      for (const auto& [k, v] : *map_) {
        w.key(k);
        if (auto st = v.AppendJSON(out, escapeHTML); !st) return st;
      }
      w.close();
      return {};
    }
    // object_ is non-null here because the constructor maps a null pointer to kNull.
    case Kind::kObject: return AppendLogObjectJSON(out, *object_, escapeHTML);
    case Kind::kUnsupported: return Fail("json: unsupported type: " + str_);
  }
  return {};
}

// This never fails: every kind has a text form, and an object whose JSON form fails prints as
// "{?}".
void Value::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::kNull: out += "<nil>"; return;
    case Kind::kBool: out += int_ ? "true" : "false"; return;
    case Kind::kInt: AppendInt(out, int_); return;
    case Kind::kUint: AppendInt(out, static_cast<uint64_t>(int_)); return;
    case Kind::kFloat: {
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, float_);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::kString: out += str_; return;
    case Kind::kList:
      out += '[';
      for (size_t i = 0; i < list_->size(); ++i) {
        // List elements are separated by single spaces, for example "[1 x]".
        if (i) out += ' ';
        (*list_)[i].AppendText(out);
      }
      out += ']';
      return;
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : *map_) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        v.AppendText(out);
      }
      out += ']';
      return;
    }
    case Kind::kObject: {
      std::string json;
      // The object is built unescaped into a separate buffer, so a failed attempt leaves none of
      // its partial JSON in out.
      if (AppendLogObjectJSON(json, *object_, false)) {
        out += json;
      } else {
        out += "{?}";
      }
      return;
    }
    // An unsupported value prints its type name in angle brackets, for example "<func()>".
    case Kind::kUnsupported: out += "<" + str_ + ">"; return;
  }
}

Status AppendLogObjectJSON(std::string& out, const logcore::ObjectMarshaler& obj, bool escapeHTML) {
  // Every LogObject also implements JSONMarshaler, so it takes this branch. A bare ObjectMarshaler
  // such as an audit object goes through JSONFormEncoder instead, and its members then appear in
  // the order MarshalLogObject adds them.
  if (auto* own = dynamic_cast<const logcore::JSONMarshaler*>(&obj)) {
    return own->AppendJSON(out, escapeHTML);
  }
  JSONFormEncoder enc(out, escapeHTML);
  obj.MarshalLogObject(enc);
  return enc.finish();
}

// ---- Error ---------------------------------------------------------------

void Error::MarshalLogObject(logcore::ObjectEncoder& enc) const {
  if (!ID.empty()) enc.AddString("ID", ID);
  if (!Message.empty()) enc.AddString("Message", Message);
  if (!Type.empty()) enc.AddString("Type", Type);
  if (!StackTrace.empty()) enc.AddString("StackTrace", StackTrace);
}

Status Error::AppendJSON(std::string& out, bool escapeHTML) const {
  ObjectWriter w(out, escapeHTML);
  w.stringIfSet("Id", ID);
  w.stringIfSet("Message", Message);
  w.stringIfSet("Type", Type);
  w.stringIfSet("StackTrace", StackTrace);
  w.close();
  return {};
}

// ---- Event ---------------------------------------------------------------

void Event::MarshalLogObject(logcore::ObjectEncoder& enc) const {
  // Date is always written, even when it is the zero time. Every other member is written only when
  // set.
  enc.AddTime("Date", Date);
  if (!Source.empty()) enc.AddString("Source", Source);
  // LogLevel is written under the key "Type" in both forms.
  if (!LogLevel.empty()) enc.AddString("Type", LogLevel);
  if (!Message.empty()) enc.AddString("Message", Message);
  if (!ID.empty()) enc.AddString("Id", ID);
  if (!Description.empty()) enc.AddString("Description", Description);
  if (Duration != 0) enc.AddInt64("Duration", Duration);
  if (Error) enc.AddObject("Error", *Error);
  // Data entries become members of the event itself rather than being nested under "Data". In a
  // record they therefore sit after Error and before Audit, in key order.
  for (const auto& [key, value] : Data) {
    // Log objects go to AddObject. Every other value is handed to AddReflected as a JSONMarshaler,
    // and its failure is dropped here.
    if (const auto* obj = value.LogObject()) {
      enc.AddObject(key, *obj);
    } else {
      // A value without a JSON form is left out; the rest of the record stays.
      (void)enc.AddReflected(key, value);
    }
  }
  if (Audit) enc.AddObject("Audit", *Audit);
}

// Unlike the record form, this nests Data under a "Data" object and fails as a whole at the first
// member that has no JSON text.
Status Event::AppendJSON(std::string& out, bool escapeHTML) const {
  ObjectWriter w(out, escapeHTML);
  w.key("Date");
  // A date with no RFC 3339 text fails here, before any other member is written.
  if (auto st = appendTime(out, Date); !st) return st;
  w.stringIfSet("Source", Source);
  w.stringIfSet("Type", LogLevel);
  w.stringIfSet("Message", Message);
  w.stringIfSet("Id", ID);
  w.stringIfSet("Description", Description);
  if (Duration != 0) {
    w.key("Duration");
    AppendInt(out, Duration);
  }
  if (Error) {
    w.key("Error");
    if (auto st = Error->AppendJSON(out, escapeHTML); !st) return st;
  }
  if (!Data.empty()) {
    w.key("Data");
    ObjectWriter d(out, escapeHTML);
    for (const auto& [key, value] : Data) {  // std::map: keys sorted
      d.key(key);
      if (auto st = value.AppendJSON(out, escapeHTML); !st) return st;
    }
    d.close();
  }
  if (Audit) {
    w.key("Audit");
    // Audit may lack a JSON form of its own, so it goes through AppendLogObjectJSON rather than a
    // direct AppendJSON call.
    if (auto st = AppendLogObjectJSON(out, *Audit, escapeHTML); !st) return st;
  }
  w.close();
  return {};
}

// ---- Resource ------------------------------------------------------------

void Resource::MarshalLogObject(logcore::ObjectEncoder& enc) const {
  if (!ClientID.empty()) enc.AddString("ClientId", ClientID);
  if (!PartnerID.empty()) enc.AddString("PartnerId", PartnerID);
  if (!CorrelationID.empty()) enc.AddString("CorrelationId", CorrelationID);
  if (!UserID.empty()) enc.AddString("UserId", UserID);
  if (!CompanyID.empty()) enc.AddString("CompanyId", CompanyID);
  if (!SiteID.empty()) enc.AddString("SiteId", SiteID);
  if (!AgentID.empty()) enc.AddString("AgentId", AgentID);
  if (!EndpointID.empty()) enc.AddString("EndpointId", EndpointID);
  if (!RequestID.empty()) enc.AddString("RequestId", RequestID);
}

Status Resource::AppendJSON(std::string& out, bool escapeHTML) const {
  ObjectWriter w(out, escapeHTML);
  w.stringIfSet("ClientID", ClientID);
  w.stringIfSet("PartnerID", PartnerID);
  w.stringIfSet("CorrelationID", CorrelationID);
  w.stringIfSet("RequestID", RequestID);
  w.stringIfSet("UserID", UserID);
  w.stringIfSet("CompanyID", CompanyID);
  w.stringIfSet("SiteID", SiteID);
  w.stringIfSet("AgentID", AgentID);
  w.stringIfSet("EndpointID", EndpointID);
  w.close();
  return {};
}

// ---- Host and Service ----------------------------------------------------

void Host::MarshalLogObject(logcore::ObjectEncoder& enc) const {
  if (!Name.empty()) enc.AddString("HostName", Name);
}

Status Host::AppendJSON(std::string& out, bool escapeHTML) const {
  ObjectWriter w(out, escapeHTML);
  w.stringIfSet("HostName", Name);
  w.close();
  return {};
}

void Service::MarshalLogObject(logcore::ObjectEncoder& enc) const {
  if (!Name.empty()) enc.AddString("Name", Name);
  if (!Version.empty()) enc.AddString("Version", Version);
  if (!Owner.empty()) enc.AddString("Owner", Owner);
  if (!BuildNumber.empty()) enc.AddString("BuildNumber", BuildNumber);
  if (!CommitSHA.empty()) enc.AddString("CommitId", CommitSHA);
  if (!BuildVersion.empty()) enc.AddString("BuildVersion", BuildVersion);
  if (!Environment.empty()) enc.AddString("Environment", Environment);
}

Status Service::AppendJSON(std::string& out, bool escapeHTML) const {
  // Keys and order are the same as in MarshalLogObject, so both forms of a Service give identical
  // text.
  ObjectWriter w(out, escapeHTML);
  w.stringIfSet("Name", Name);
  w.stringIfSet("Version", Version);
  w.stringIfSet("Owner", Owner);
  w.stringIfSet("BuildNumber", BuildNumber);
  w.stringIfSet("CommitId", CommitSHA);
  w.stringIfSet("BuildVersion", BuildVersion);
  w.stringIfSet("Environment", Environment);
  w.close();
  return {};
}

// ---- LogContent ----------------------------------------------------------

void LogContent::MarshalLogObject(logcore::ObjectEncoder& enc) const {
  // Both members are always written, even when empty; an empty Resource shows as {}.
  enc.AddObject("Event", Event);
  enc.AddObject("Resource", Resource);
}

Status LogContent::AppendJSON(std::string& out, bool escapeHTML) const {
  ObjectWriter w(out, escapeHTML);
  w.key("Event");
  if (auto st = Event.AppendJSON(out, escapeHTML); !st) return st;
  w.key("Resource");
  if (auto st = Resource.AppendJSON(out, escapeHTML); !st) return st;
  w.close();
  return {};
}

// Every field appears whether empty or not, with strings raw and unquoted. Only Date, Data and
// Audit go through formatting that could fail, and each of those has a text fallback.
std::string LogContent::DetailedText() const {
  const logger::Event& e = Event;
  std::string out = "{Event:{Date:";
  appendTextTime(out, e.Date);
  out += " Source:" + e.Source + " LogLevel:" + e.LogLevel + " Message:" + e.Message + " ID:" + e.ID +
         " Description:" + e.Description + " Duration:";
  AppendInt(out, e.Duration);
  out += " Error:";
  if (e.Error) {
    out += "{ID:" + e.Error->ID + " Message:" + e.Error->Message + " Type:" + e.Error->Type +
           " StackTrace:" + e.Error->StackTrace + "}";
  } else {
    out += "<nil>";
  }
  out += " Data:";
  // Data is copied into a map Value so that it reuses the "map[k:v ...]" text form.
  Value(DataMap(e.Data)).AppendText(out);
  out += " Audit:";
  if (e.Audit) {
    // Audit is wrapped as an object Value, whose text is its unescaped JSON form or "{?}".
    Value(e.Audit).AppendText(out);
  } else {
    out += "<nil>";
  }
  const logger::Resource& r = Resource;
  // Resource names here use the struct's own spelling (ClientID, RequestID), with RequestID fourth
  // as in the JSON form.
  out += "} Resource:{ClientID:" + r.ClientID + " PartnerID:" + r.PartnerID + " CorrelationID:" + r.CorrelationID +
         " RequestID:" + r.RequestID + " UserID:" + r.UserID + " CompanyID:" + r.CompanyID + " SiteID:" + r.SiteID +
         " AgentID:" + r.AgentID + " EndpointID:" + r.EndpointID + "}}";
  return out;
}

}  // namespace quindle::logger
