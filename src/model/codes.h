// The words the agent reads in error responses and log records: error
// codes, the transaction id of records that belong to no request, and the
// broker path of error responses. Every component that names one includes
// this header, so that a code is spelt in one place only.
#pragma once

#include <string_view>

namespace quindle::model {

// The transaction id of records written outside any request.
inline constexpr std::string_view kNoTransaction = "00000000-0000-0000-0000-000000000000";

// The broker path of every error response (its Halcyra-Plugin-Broker-Path
// header, protocol::kHeaderBrokerPath).
inline constexpr std::string_view kErrorsBrokerPath = "/errors";

// Request cycle.
inline constexpr std::string_view kErrHandlingRequest = "ErrHandlingRequest";
inline constexpr std::string_view kErrRequestNotReceive = "ErrRequestNotReceive";
inline constexpr std::string_view kErrInvalidPluginPath = "ErrInvalidPluginPath";
inline constexpr std::string_view kErrQuindleLogMsgListener = "ErrQuindleLogMsgListener";

// Query command.
inline constexpr std::string_view kErrTaskInputIsBlank = "ErrTaskInputIsBlank";
inline constexpr std::string_view kErrProcessingTask = "ErrProcessingTask";
inline constexpr std::string_view kErrFetchingData = "ErrFetchingData";

// Loading the configuration.
inline constexpr std::string_view kErrReadConfig = "ReadConfigFromJSON";

}  // namespace quindle::model
