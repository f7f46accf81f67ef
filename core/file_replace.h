// Replacing a file in one step: the new content goes into a temporary file beside the
// destination, is flushed to the disk and then renamed over it, so readers see the old
// file or the new one, never a part. Used by the LUT export and by mv-run's images.
#ifndef MV_FILE_REPLACE_H
#define MV_FILE_REPLACE_H

#include <functional>
#include <string>
#include <string_view>

namespace mv {

// Replaces the file at path with text in one step. The text goes into a new file in
// the destination's folder, is flushed to the disk and then renamed over path, so
// readers see the old file or the new one, never a part. The new file keeps an
// existing file's permission bits; a symbolic link at path is written through to
// the file it names. A path that names a directory, a device or anything else that
// is not a regular file is refused, as is a dangling link. On failure nothing is
// left behind and the old file is untouched: false with "cannot write <path>" when
// the file cannot be created or put in place, "write failed: <path>" when writing
// or flushing it fails (a full disk, a file size limit).
bool writeFileReplacing(const std::string& path, std::string_view text, std::string& error);

// The same for text made piece by piece, so a large file needs no buffer of its own
// size: produce is called once and hands each piece in order to put, which returns
// false once writing has failed (produce should then stop and return false). An
// exception produce throws leaves nothing behind either and is thrown on to the
// caller.
using TextProducer = std::function<bool(const std::function<bool(std::string_view)>& put)>;
bool writeFileReplacing(const std::string& path, const TextProducer& produce, std::string& error);

// The same for a library that writes a file by its name (an image library): write is
// called once with the path of a new, empty file in the destination's folder, fills
// it and returns false when that fails, leaving its own reason in the error text it
// is given; error is then "write failed: <path>: <reason>" (or without the reason
// when there is none). The file is then flushed to the disk and renamed over path.
using FileWriter = std::function<bool(const std::string& temporaryPath, std::string& reason)>;
bool writeFileReplacingByName(const std::string& path, const FileWriter& write, std::string& error);

namespace detail {
// writeFileReplacing with the unnamed temporary file (O_TMPFILE, which vanishes by
// itself if the process dies mid-write) allowed or not; without it, or where the
// file system lacks it, the text goes to a named temporary file that every failure
// path removes.
bool writeFileReplacing(const std::string& path, const TextProducer& produce, std::string& error, bool allowUnnamed);
}  // namespace detail

}  // namespace mv

#endif
