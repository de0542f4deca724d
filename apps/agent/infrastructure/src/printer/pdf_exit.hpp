// Exit statuses of the outside PDF program, shared by the program and the agent's PDF sink.
#pragma once

namespace ovra::infrastructure::printer {

inline constexpr int kPdfExitPrinted = 0;
inline constexpr int kPdfExitBadDocument = 1;  // the document cannot be printed
inline constexpr int kPdfExitUsage = 2;
inline constexpr int kPdfExitSpooler = 3;  // spooler trouble, nothing printed: worth a retry
// The answer to Release-Job was lost and the job's state cannot be learned: it may print, so it
// must not be sent again. Only without the agent's job id: with it, the next attempt finds the
// job by its tag, and the status is kPdfExitSpooler.
inline constexpr int kPdfExitUnknown = 4;
// Released, then held or stopped on the spooler once it had started: it may have printed in
// part, so it counts as printed and is not sent again, but someone should look at it. The last
// line on standard error says which spooler job and how it stands (cups::stalled_line). Only
// when the agent asks for it with kPdfStalledStatusVariable; otherwise such a job exits with
// kPdfExitPrinted, as an agent that does not know this status would take it for bad content
// and have the label printed again.
inline constexpr int kPdfExitStalled = 5;
inline constexpr const char* kPdfStalledStatusVariable = "OVRA_PDF_STALLED_STATUS";

// The agent's job id, which the program puts on its spooler job; empty or unset for a test page.
inline constexpr const char* kPdfJobIdVariable = "OVRA_JOB_ID";
// The file where the program records the spooler job it sent Release-Job for, until the outcome
// is known: a released job the spooler has since forgotten may have printed. Set with the job id
// when the agent keeps releases on disk.
inline constexpr const char* kPdfReleaseFileVariable = "OVRA_RELEASE_FILE";

}  // namespace ovra::infrastructure::printer
