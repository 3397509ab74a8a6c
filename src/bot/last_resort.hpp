#pragma once

namespace bot {

/// Makes std::terminate (an exception that no one caught, on any thread) write one log line,
/// "Fatal error: uncaught exception: " and the exception's text, and end the process with
/// status 1, instead of the runtime's own message and an abort.
void InstallTerminateHandler();

}  // namespace bot
