/*
 * Checks each entity's two outputs against exact strings. record() runs an object through the
 * structured core's EncodeEntry and cuts out just the object's members, while jsonForm() calls
 * AppendJSON and turns a failure into "error: " followed by its message. fullEvent sets every
 * Event member so the two forms can be compared side by side, and Plain stands for an object with
 * no JSON form of its own. Further tests cover the zero-date default, Data values without JSON
 * text, the differences in key spelling and order, DetailedText, and Value's JSON text with and
 * without HTML escaping.
 */
#include "common/runtime/logger/entity.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quindle::logger {
namespace {

// 2024-03-05T14:07:09.004512337Z
const timefmt::Time kDate{1709647629, 4512337, 0};

logcore::EncoderConfig structuredConfig() {
  logcore::EncoderConfig c;
  c.callerKey = "Caller";
  c.timeEncoding = logcore::TimeEncoding::kRFC3339Nano;
  c.callerEncoding = logcore::CallerEncoding::kShort;
  c.lineEnding = "";
  return c;
}

// The members that obj writes, as the structured core encodes them.
std::string record(const logcore::ObjectMarshaler& obj) {
  std::string out;
  const logcore::Field fields[] = {logcore::Field::Object("o", obj)};
  // The entry carries a fixed level, kDate, an empty caller and an empty message. As the comment
  // below shows, the output is only the "o" member, and the substr cuts 5 characters off the front
  // and the outer brace plus line ending off the back.
  logcore::EncodeEntry(out, structuredConfig(), logcore::Level::kInfo, kDate, logcore::Caller{}, "", fields);
  // {"o":{...}}\n -> {...}
  return out.substr(5, out.size() - 7);
}

std::string jsonForm(const logcore::JSONMarshaler& obj, bool escapeHTML = true) {
  std::string out;
  // A failing status is turned into text, so each test can compare success and failure with a
  // single EXPECT_EQ.
  auto st = obj.AppendJSON(out, escapeHTML);
  if (!st) return "error: " + st.error().Message();
  return out;
}

// A log object with no JSON form of its own.
struct Plain final : logcore::ObjectMarshaler {
  // In the JSON form these members go through JSONFormEncoder, so "<me>" is escaped there but
  // stays literal in the record.
  void MarshalLogObject(logcore::ObjectEncoder& enc) const override {
    enc.AddString("who", "<me>");
    enc.AddInt64("n", 3);
  }
};

Event fullEvent() {
  Event e;
  e.Date = kDate;
  e.Source = "src";
  e.LogLevel = "audit";
  e.Message = "m";
  e.ID = "ev1";
  e.Description = "d";
  // A negative value checks that Duration is written whenever it is nonzero, sign included.
  e.Duration = -5;
  auto err = std::make_shared<logger::Error>();
  err->ID = "E1";
  err->Message = "boom";
  e.Error = err;
  // The keys are given z first, yet both forms print a first because Data is a std::map.
  e.Data = {{"z", Value(1)}, {"a", Value("x")}};
  e.Audit = std::make_shared<Plain>();
  return e;
}

TEST(EventTest, RecordMembers) {
  // In the record, Data members are flat and Error uses "ID". The JSON form below nests them under
  // "Data" and uses "Id".
  EXPECT_EQ(record(fullEvent()), R"({"Date":"2024-03-05T14:07:09.004512337Z","Source":"src","Type":"audit",)"
                                 R"("Message":"m","Id":"ev1","Description":"d","Duration":-5,)"
                                 R"("Error":{"ID":"E1","Message":"boom"},"a":"x","z":1,)"
                                 R"("Audit":{"who":"<me>","n":3}})");
  Event empty;
  empty.Date = kDate;
  // An event with only Date set writes only Date.
  EXPECT_EQ(record(empty), R"({"Date":"2024-03-05T14:07:09.004512337Z"})");
}

TEST(EventTest, JSONForm) {
  EXPECT_EQ(jsonForm(fullEvent()), R"({"Date":"2024-03-05T14:07:09.004512337Z","Source":"src","Type":"audit",)"
                                   R"("Message":"m","Id":"ev1","Description":"d","Duration":-5,)"
                                   R"("Error":{"Id":"E1","Message":"boom"},"Data":{"a":"x","z":1},)"
                                   R"("Audit":{"who":"\u003cme\u003e","n":3}})");
}

TEST(EventTest, DurationZeroAndDateAlwaysPresent) {
  Event e;
  // A date never set is the zero time, not the Unix epoch.
  EXPECT_EQ(jsonForm(e), R"({"Date":"0001-01-01T00:00:00Z"})");
  // timefmt::Time{} is the Unix epoch, unlike the field's default, which is ZeroTime.
  e.Date = timefmt::Time{};
  EXPECT_EQ(jsonForm(e), R"({"Date":"1970-01-01T00:00:00Z"})");
  // The JSON form keeps the event's own zone.
  e.Date = timefmt::Time{1709647629, 0, 3600};
  EXPECT_EQ(jsonForm(e), R"({"Date":"2024-03-05T15:07:09+01:00"})");
  e.Date = kDate;
  e.Duration = 0;
  e.Data = {};
  // In the record, a zero Duration and an empty Data are left out as well.
  EXPECT_EQ(record(e), R"({"Date":"2024-03-05T14:07:09.004512337Z"})");
}

TEST(EventTest, DataValueWithoutJSONForm) {
  Event e;
  e.Date = kDate;
  e.Data = {{"a", Value(1)},
            {"f", Value::Unsupported("func()")},
            {"n", Value(std::nan(""))},
            {"obj", Value(std::make_shared<Plain>())}};
  // Left out of the record, key and all; the rest stays.
  EXPECT_EQ(record(e), R"({"Date":"2024-03-05T14:07:09.004512337Z","a":1,"obj":{"who":"<me>","n":3}})");
  // The JSON form fails as a whole.
  EXPECT_EQ(jsonForm(e), "error: json: unsupported type: func()");
  // Once the unsupported value is gone, the next failure in key order, the NaN under "n", is the
  // one reported.
  e.Data.erase("f");
  EXPECT_EQ(jsonForm(e), "error: json: unsupported value: NaN");
}

TEST(EventTest, DateWithoutRFC3339Text) {
  Event e;
  e.Date = timefmt::Time{253402300800, 0, 0};  // year 10000
  std::string out;
  auto st = e.AppendJSON(out, true);
  ASSERT_FALSE(st);
  // The formatter's own range message passes through inside the failed status.
  EXPECT_NE(st.error().Message().find("year outside of range"), std::string::npos);
}

TEST(ErrorTest, IDInRecordIdInJSONForm) {
  logger::Error err;
  err.ID = "E1";
  err.Type = "t";
  err.StackTrace = "s";
  EXPECT_EQ(record(err), R"({"ID":"E1","Type":"t","StackTrace":"s"})");
  // An Error with no fields set writes an empty object in the JSON form.
  EXPECT_EQ(jsonForm(err), R"({"Id":"E1","Type":"t","StackTrace":"s"})");
  EXPECT_EQ(jsonForm(logger::Error{}), "{}");
}

TEST(ResourceTest, RequestIdLastInRecordFourthInJSONForm) {
  Resource r;
  r.ClientID = "c";
  r.PartnerID = "p";
  r.CorrelationID = "t";
  r.RequestID = "r";
  r.UserID = "u";
  r.CompanyID = "co";
  r.SiteID = "s";
  r.AgentID = "a";
  r.EndpointID = "e";
  EXPECT_EQ(record(r), R"({"ClientId":"c","PartnerId":"p","CorrelationId":"t","UserId":"u",)"
                       R"("CompanyId":"co","SiteId":"s","AgentId":"a","EndpointId":"e","RequestId":"r"})");
  EXPECT_EQ(jsonForm(r), R"({"ClientID":"c","PartnerID":"p","CorrelationID":"t","RequestID":"r",)"
                         R"("UserID":"u","CompanyID":"co","SiteID":"s","AgentID":"a","EndpointID":"e"})");
  // A Resource with no fields set writes an empty object in the record.
  EXPECT_EQ(record(Resource{}), "{}");
}

TEST(HostServiceTest, Members) {
  EXPECT_EQ(record(Host("node7")), R"({"HostName":"node7"})");
  EXPECT_EQ(record(Host()), "{}");
  Service s("QUINDLE", "1.0", "team", "42", "abc", "1.0.42", "prod");
  EXPECT_EQ(record(s), R"({"Name":"QUINDLE","Version":"1.0","Owner":"team","BuildNumber":"42",)"
                       R"("CommitId":"abc","BuildVersion":"1.0.42","Environment":"prod"})");
  // For Service the two forms agree, unlike Error and Resource.
  EXPECT_EQ(jsonForm(s), record(s));
  Service onlyName;
  onlyName.Name = "QUINDLE";
  EXPECT_EQ(record(onlyName), R"({"Name":"QUINDLE"})");
}

TEST(LogContentTest, BothMembersAlways) {
  LogContent c;
  c.Event.Date = kDate;
  EXPECT_EQ(record(c), R"({"Event":{"Date":"2024-03-05T14:07:09.004512337Z"},"Resource":{}})");
  EXPECT_EQ(jsonForm(c), R"({"Event":{"Date":"2024-03-05T14:07:09.004512337Z"},"Resource":{}})");
}

TEST(LogContentTest, DetailedText) {
  LogContent c;
  c.Event.Date = kDate;
  c.Event.LogLevel = "audit";
  // In DetailedText an unsupported value prints as "<func()>" instead of failing the whole text.
  c.Event.Data = {{"f", Value::Unsupported("func()")}, {"n", Value(2)}};
  c.Resource.RequestID = "R";
  EXPECT_EQ(c.DetailedText(),
            "{Event:{Date:2024-03-05T14:07:09.004512337Z Source: LogLevel:audit Message: ID: "
            "Description: Duration:0 Error:<nil> Data:map[f:<func()> n:2] Audit:<nil>} "
            "Resource:{ClientID: PartnerID: CorrelationID: RequestID:R UserID: CompanyID: "
            "SiteID: AgentID: EndpointID:}}");
}

TEST(ValueTest, JSONText) {
  struct Row {
    Value v;
    std::string html, plain;
  } rows[] = {
      {Value(), "null", "null"},
      {Value(true), "true", "true"},
      {Value(-7), "-7", "-7"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615", "18446744073709551615"},
      {Value(1.5), "1.5", "1.5"},
      {Value(1e21), "1e+21", "1e+21"},
      {Value(1e-7), "1e-7", "1e-7"},
      {Value(100.0), "100", "100"},
      {Value("<a&b>\xe2\x80\xa8\x01\xff"), R"("\u003ca\u0026b\u003e\u2028\u0001\ufffd")",
       R"("<a&b>\u2028\u0001\ufffd")"},
      {Value(std::vector<Value>{Value(1), Value("x")}), R"([1,"x"])", R"([1,"x"])"},
      {Value(DataMap{{"b", Value(1)}, {"a", Value()}}), R"({"a":null,"b":1})", R"({"a":null,"b":1})"},
  };
  // Only the string row differs between the columns: with escapeHTML off, < > and & stay literal,
  // while the remaining escapes are kept.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.html);
    EXPECT_EQ(jsonForm(row.v, true), row.html);
    EXPECT_EQ(jsonForm(row.v, false), row.plain);
  }
  // A positive infinity fails with "+Inf" in its message.
  EXPECT_EQ(jsonForm(Value(INFINITY)), "error: json: unsupported value: +Inf");
  // One unsupported element fails the whole list.
  EXPECT_EQ(jsonForm(Value(std::vector<Value>{Value::Unsupported("chan int")})),
            "error: json: unsupported type: chan int");
}

TEST(ValueTest, FromAny) {
  EXPECT_EQ(jsonForm(Value::FromAny(std::any())), "null");
  EXPECT_EQ(jsonForm(Value::FromAny(std::any(std::string("s")))), R"("s")");
  EXPECT_EQ(jsonForm(Value::FromAny(std::any(3))), "3");
  EXPECT_EQ(jsonForm(Value::FromAny(std::any(Value(true)))), "true");
  struct Opaque {};
  // type().name() differs between implementations, so only the message prefix is checked.
  EXPECT_EQ(jsonForm(Value::FromAny(std::any(Opaque{}))).rfind("error: json: unsupported type: ", 0), 0u);
}

}  // namespace
}  // namespace quindle::logger
