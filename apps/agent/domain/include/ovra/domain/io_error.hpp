#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/domain/job.hpp"

namespace ovra::domain {

// Classification of input/output errors; the order matters (print_error_from_io maps by it).
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  TooManyOpenFiles,
  InputOutputError,
  Other,
  Uncategorized,
};

// An input/output error: either raised by the system (an errno, whose kind and text derive from
// it) or made by the program with a kind and a text.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;             // program-made text; empty for a system error
  std::optional<int> os_error;  // errno of a system error

  static IoError from_errno(int err);
  static IoError make(IoErrorKind kind, std::string text);

  // A system error reads as os_error_text ("Conexão recusada (os error 111)"); a made one shows
  // its own text.
  std::string to_string() const;
};

IoErrorKind io_error_kind_from_errno(int err);

PrintError print_error_from_io(std::string_view context, const IoError& error);

}  // namespace ovra::domain
