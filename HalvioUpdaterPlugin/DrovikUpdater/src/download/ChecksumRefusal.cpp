/*
 * Tells whether a failure counts against the bundle itself: a DomainError from "ChecksumError" or
 * a CustomError of kind cannotDecode does, anything else does not.
 */
#include "updater/download/ChecksumRefusal.h"

#include "updater/CustomError.h"
#include "updater/DomainError.h"

namespace updater {

bool refusesTheBundle(const std::exception_ptr& failure) {
  // Rethrowing a null pointer is undefined, so no failure is answered first.
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const DomainError& e) {
    return e.domain() == "ChecksumError";
  } catch (const CustomError& e) {
    return e.kind() == CustomError::Kind::cannotDecode;
  } catch (...) {
    return false;
  }
}

}  // namespace updater
