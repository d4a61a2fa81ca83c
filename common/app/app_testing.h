// Build inputs and expected texts shared by the tests of this module.
#pragma once

#include <string>

#include "common/app/metadata_internal.h"

namespace quindle::app::testing {

// A version record in the shape DecodeVersionRecord reads. The file and product versions differ
// only in the build part, so a text shows which one it came from. VarFileInfo has no field in
// Metadata and is skipped.
inline const char kRecord[] = R"({"FixedFileInfo":{"FileVersion":{"Major":1,"Minor":2,"Patch":3,"Build":4},)"
                              R"("ProductVersion":{"Major":1,"Minor":2,"Patch":3,"Build":5},"FileType":"Application"},)"
                              R"("StringFileInfo":{"FileDescription":"File system query plug-in",)"
                              R"("LegalCopyright":"Copyright (c) 2026 Example","OriginalFilename":"quindle",)"
                              R"("ProductVersion":"1.2.3.5","ProductName":"QUINDLE File System Query Plug-in"},)"
                              R"("VarFileInfo":{"Translation":{"LangID":"0409"}}})";

// Compile-time text in the form NewMetadata parses with ParseRFC1123Z.
inline const char kCompiledOn[] = "Tue, 15 Dec 2026 04:06:21 +0100";
inline const char kSHA[] = "9175caa99743dd71c089d0ca50fa1543622c8ddf";

// The commit can be replaced, while the record and compile-time text stay fixed.
inline BuildInputs Inputs(std::string sha = kSHA) { return BuildInputs{kRecord, kCompiledOn, std::move(sha)}; }

// The application help of a shell whose record holds these texts.
inline std::string AppHelp(const std::string& name, const std::string& usage, const std::string& version,
                           const std::string& category, const std::string& copyright) {
  // The top-level help the shell writes. "Version, Version" appears because the command's only
  // alias repeats its name, and the category line heads the Version command.
  return "NAME:\n"
         "   " +
         name + " - " + usage +
         "\n"
         "\n"
         "USAGE:\n"
         "   " +
         name +
         " [global options] command [command options] [arguments...]\n"
         "\n"
         "VERSION:\n"
         "   " +
         version +
         "\n"
         "\n"
         "COMMANDS:\n"
         "     help, h  Shows a list of commands or help for one command\n"
         "   " +
         category +
         ":\n"
         "     Version, Version  Binary Version Information\n"
         "\n"
         "GLOBAL OPTIONS:\n"
         "   --help, -h     show help\n"
         "   --version, -v  print the version\n"
         "\n"
         "COPYRIGHT:\n"
         "   " +
         copyright + "\n";
}

// The help of the Version command itself, with the category the shell takes from the record's
// product name.
inline std::string VersionHelp(const std::string& name, const std::string& category) {
  return "NAME:\n"
         "   " +
         name +
         " Version - Binary Version Information\n"
         "\n"
         "USAGE:\n"
         "   " +
         name +
         " Version [arguments...]\n"
         "\n"
         "CATEGORY:\n"
         "   " +
         category + "\n";
}

}  // namespace quindle::app::testing
