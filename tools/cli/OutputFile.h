// The output files of both commands (a trace, a capture, a scenario). Each is written to a
// temporary file in the folder it goes to and renamed into place once whole, so that a failed or
// interrupted write (a full disk, a file-size limit, a signal, an input that could not be read)
// leaves the old file as it was and no part of the new one, and two writers of one file cannot
// mix: each writes its own, and the last rename puts a whole file in place.
//
// A FIFO, a socket or a device other than /dev/null is no file to rename over: writing it may wait
// for a reader for ever, so it is refused unless the command is told it is wanted (then it is
// written in place, as a stream). /dev/null is written in place. Standard output is never one of
// these: the commands write it as the stream it is.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace vel::cli {

class OutputFile {
  public:
    OutputFile();
    // Removes the temporary file of an output not committed: the old file stays.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Prepares the output at path; what names it in messages ("trace", "capture", "scenario").
    // Empty when open; else why not, a sentence for "FILE: why" ("cannot write the trace: ...").
    std::string Open(const std::string& path, const char* what, bool specialAllowed);
    bool IsOpen() const { return mFd >= 0; }
    // What is written here lands in the file at Commit. A failed write sets the stream's badbit.
    std::ostream& Stream() { return mStream; }
    // Writes what is held, closes and renames into place. Empty when the whole file is where it was
    // asked for; else why not, and the temporary file is gone and the old file left as it was.
    std::string Commit();
    // Removes the temporary file; the old file stays as it was.
    void Abandon();
    // Where the file lands, with links and ".." resolved as far as the folder exists: two outputs
    // of one run with the same target are one file.
    const std::string& Target() const { return mTarget; }

  private:
    class Buffer;
    std::string Why(const std::string& doing, int error) const;

    std::string mWhat;
    std::string mTarget;
    std::string mTemporary;  // empty when the output is written in place
    int mFd = -1;
    int mSlot = -1;  // in the signal handler's list of temporary files
    mode_t mMode = 0;
    std::unique_ptr<Buffer> mBuffer;
    std::ostream mStream;
};

// The path with the links and ".." of its folder (and of the file, when it exists) resolved.
std::string ResolvedPath(const std::string& path);

// Why path cannot be an output, without creating anything: a directory, or a FIFO, socket or
// device (not /dev/null) when specialAllowed is false. Empty when it can be; a missing file can.
std::string OutputProblem(const std::string& path, const char* what, bool specialAllowed);

// Called once at the start of a command: SIGXFSZ is ignored, so that a write past a file-size limit
// fails with EFBIG and is reported instead of killing the program, and each of the signals given
// removes the temporary files of the outputs being written before it ends the program as it would
// have (signals the command handles itself are left out).
void GuardOutputs(std::initializer_list<int> signals);

}  // namespace vel::cli
