/*
 * Sorts POSIX errno values into IoErrorKind categories. Builds IoError values either from an errno
 * or from a kind and a text. Turns an IoError into a PrintError: network and not-found kinds
 * become PrinterOffline, WouldBlock and TimedOut become Timeout, and every other kind becomes
 * SpoolerError. The message is the given context, a colon, and the error's text, which comes from
 * the errno when there is one.
 */
#include "ovra/domain/io_error.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include "ovra/domain/os_error.hpp"

namespace ovra::domain {

IoErrorKind io_error_kind_from_errno(int err) {
  // Several errno values fold into one kind: EPERM with EACCES, ENOSYS with EOPNOTSUPP, and EMFILE
  // with ENFILE. Any value not listed, zero included, is Uncategorized.
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EPERM:
    case EACCES:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case ENETDOWN:
      return IoErrorKind::NetworkDown;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EAGAIN:
      return IoErrorKind::WouldBlock;  // EWOULDBLOCK is the same value on Linux
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case ELOOP:
      return IoErrorKind::FilesystemLoop;
    case ESTALE:
      return IoErrorKind::StaleNetworkFileHandle;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case ESPIPE:
      return IoErrorKind::NotSeekable;
    case EDQUOT:
      return IoErrorKind::QuotaExceeded;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case ETXTBSY:
      return IoErrorKind::ExecutableFileBusy;
    case EDEADLK:
      return IoErrorKind::Deadlock;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case E2BIG:
      return IoErrorKind::ArgumentListTooLong;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case EINPROGRESS:
      return IoErrorKind::InProgress;
    case EMFILE:
    case ENFILE:
      return IoErrorKind::TooManyOpenFiles;
    case EIO:
      return IoErrorKind::InputOutputError;
    default:
      return IoErrorKind::Uncategorized;
  }
}

// Keeps the raw errno beside its kind and leaves the text empty, so to_string later asks
// os_error_text for the system's wording.
IoError IoError::from_errno(int err) { return IoError{io_error_kind_from_errno(err), {}, err}; }

IoError IoError::make(IoErrorKind kind, std::string text) {
  // Carries no errno, so to_string returns this text as given.
  return IoError{kind, std::move(text), std::nullopt};
}

std::string IoError::to_string() const {
  // When an errno is present it wins over the stored text.
  if (!os_error) return text;
  return os_error_text(*os_error);
}

PrintError print_error_from_io(std::string_view context, const IoError& error) {
  ErrorCode code = ErrorCode::SpoolerError;
  // Example: ECONNREFUSED is ConnectionRefused, which becomes PrinterOffline. EACCES is
  // PermissionDenied, which falls to the default and becomes SpoolerError.
  switch (error.kind) {
    case IoErrorKind::NotFound:
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::HostUnreachable:
    case IoErrorKind::NetworkUnreachable:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::AddrNotAvailable:
    case IoErrorKind::NetworkDown:
    case IoErrorKind::BrokenPipe:
      code = ErrorCode::PrinterOffline;
      break;
    case IoErrorKind::WouldBlock:
    case IoErrorKind::TimedOut:
      code = ErrorCode::Timeout;
      break;
    default:
      code = ErrorCode::SpoolerError;
      break;
  }
  // Builds the message from the context, then ": ", then the error's text.
  std::string message(context);
  message += ": ";
  message += error.to_string();
  return PrintError{code, std::move(message)};
}

}  // namespace ovra::domain
