/*
 * Checks DetectContentType against a table of inputs and the content type each must yield, from
 * text and markup to binary signatures. Each row is run in turn, and any mismatch is reported with
 * the input that caused it.
 */
#include <gtest/gtest.h>

#include "platform/http/http.h"

namespace quindle::httpmsg {
namespace {

TEST(DetectContentTypeTest, Signatures) {
  using namespace std::string_literals;
  // Rows holding a NUL byte use the s suffix so that the std::string keeps every byte; a plain
  // literal would stop at the first NUL.
  struct Case {
    std::string data;
    std::string type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"[{\"path\":\"/tmp\"}]", "text/plain; charset=utf-8"},
      {"ErrCode\n\t\tmain.f\n", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<HtMl><b>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\x00\x61\x73\x6D\x01"s, "application/wasm"},
      {std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"text then \x01 binary", "application/octet-stream"},
      {std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},  // past 512 bytes
  };
  for (const auto& c : cases) {
    // Adds the row's input to any failure message below, so a failing row can be told apart from
    // the rest.
    SCOPED_TRACE(c.data);
    EXPECT_EQ(c.type, DetectContentType(c.data));
  }
}

}  // namespace
}  // namespace quindle::httpmsg
