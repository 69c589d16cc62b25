/*
 * Sorts errno values into the few kinds callers ask about; a value not listed becomes kOther, for
 * which Error::kind() looks on to the cause, if there is one.
 */
#include "core/error.h"

#include <cerrno>

namespace trel {

ErrorKind KindOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
    case ESRCH:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ECONNREFUSED:
      return ErrorKind::kRefused;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    case EFBIG:
    case ENOSPC:
    case EDQUOT:
    case E2BIG:
    case ENAMETOOLONG:
    case ELOOP:
      return ErrorKind::kTooLarge;
    case EIO:
    case EPIPE:
    case ECONNRESET:
      return ErrorKind::kIo;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace trel
