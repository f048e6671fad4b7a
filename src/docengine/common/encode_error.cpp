/*
 * Words the errors of an export and converts engine errors into them, keeping a missing version
 * apart from other failures.
 */
#include "docengine/common/encode_error.h"

#include "docengine/common/sorv_error.h"

namespace velkor::docengine {

std::string SorvEncodeError::display() const {
  switch (kind_) {
    case Kind::FrontiersNotFound: return "The frontiers are not found in this doc: " + text_;
    case Kind::ShallowSnapshotIncompatibleWithOldFormat:
      return "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or avoid shallow "
             "snapshots for storage.";
    case Kind::UnknownContainer:
      return "Cannot export shallow snapshot with unknown container type. Please upgrade the Sorv version.";
    case Kind::InternalError: return "Export failed: " + text_;
  }
  // Every enumerator returns above, so only a kind_ outside the enum gets here.
  return {};
}

SorvEncodeError SorvEncodeError::from_error(const SorvError& error) {
  switch (error.kind()) {
    case SorvError::Kind::NotFoundError:
      return frontiers_not_found(error.text());
    case SorvError::Kind::FrontiersNotFound:
      // This kind carries an id, so the id's text stands where the other missing-version kind has
      // its own text.
      return frontiers_not_found(error.id().to_string());
    default:
      return internal_error(error.display());
  }
}

}  // namespace velkor::docengine
