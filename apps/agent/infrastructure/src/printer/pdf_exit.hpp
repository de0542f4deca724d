// Exit statuses of the outside PDF program, shared by the program and the agent's PDF sink.
#pragma once

namespace ovra::infrastructure::printer {

inline constexpr int kPdfExitPrinted = 0;
inline constexpr int kPdfExitBadDocument = 1;  // the document cannot be printed
inline constexpr int kPdfExitUsage = 2;
inline constexpr int kPdfExitSpooler = 3;  // spooler trouble, nothing printed: worth a retry
// The answer to Release-Job was lost and the job's state cannot be learned: it may print, so it
// must not be sent again.
inline constexpr int kPdfExitUnknown = 4;

}  // namespace ovra::infrastructure::printer
