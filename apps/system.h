// What quorvel-lfdr needs from the operating system, behind one small interface: the standard
// descriptors, terminals, signals, reading files and atomic output files. system_posix.cpp is
// the POSIX implementation; a Windows one sits beside it.
#ifndef QUORVEL_APPS_SYSTEM_H
#define QUORVEL_APPS_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace qapp::sys {

// Call first: a standard descriptor that was closed at start is held by a placeholder, so that
// no file opened later takes its number (and output meant for it is refused, not misplaced).
void init_standard_streams();
bool stdin_closed();
bool stdout_closed();
bool stdin_is_terminal();
bool stderr_is_terminal();

// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ and SIGPIPE remove every temporary output file
// and then end the program as the signal would; a signal ignored at start stays ignored. While
// OutputFile::commit_all puts the outputs in place a signal is held, and acted on there.
void install_signal_handlers();

// Plain reads of a file or of standard input; errors are InputError naming `name`.
struct InputFile {
    int fd = -1;
    std::string name;
    bool owned = false;
    uint64_t size = 0;      // bytes, for a regular file (0: unknown)
    ~InputFile();
};
std::unique_ptr<InputFile> open_input(const std::string &path);  // "-": standard input
std::unique_ptr<InputFile> standard_input();
// Up to n bytes; 0 at the end.
std::size_t read_some(InputFile &in, char *buf, std::size_t n);
// n bytes at `offset` of a regular file without moving its position; false if that fails.
bool read_at(InputFile &in, uint64_t offset, char *buf, std::size_t n);
// Up to n bytes at `offset` of a file from open_input (0 at the end), for reads of one file on
// several threads at once; where the file's position is left is unspecified.
std::size_t read_some_at(InputFile &in, uint64_t offset, char *buf, std::size_t n);

// One output: standard output, a device or FIFO written directly, or a regular file written to
// a temporary file beside its real target (symlinks resolved) and put in place by commit_all,
// keeping the target's mode and owner. A target with several hard links is rewritten in place
// there, so that the links stay one file.
class OutputFile {
public:
    // Resolves the target and checks everything that writing and committing it needs (the
    // folder writable, an existing file writable and replaceable, as a shell's redirection
    // would); no file is created yet. Throws OutputError.
    static std::unique_ptr<OutputFile> prepare(const std::string &path);
    static std::unique_ptr<OutputFile> standard_output();
    ~OutputFile();  // an uncommitted temporary is removed

    const std::string &name() const;
    // Written directly (standard output, devices, FIFOs): such outputs are written after every
    // temporary file is complete, and cannot be taken back.
    bool direct() const;
    // The same file as `other` (also through symlinks and hard links).
    bool same_file(const OutputFile &other) const;
    // Whether writing this output would overwrite the file `input` (a name as open_input takes
    // it, "-": standard input): the same file, also through symlinks and hard links.
    bool overwrites_input(const std::string &input) const;

    void open();                                  // creates the temporary, or opens the target
    void write(const char *data, std::size_t n);  // checked; throws OutputError
    void finish();                                // flushes to disk and closes (checked)
    void discard();                               // removes the temporary

    // Puts every finished output of `files` in place (null ones and direct ones are skipped),
    // all or none. The earlier contents of each target are kept first (a second hard link to
    // it, or for a target rewritten in place a copy on disk), so that each step can be taken
    // back; then the handled signals are held while the targets are replaced. A failure, or a
    // signal that arrives before the last step is done, takes back every step and leaves every
    // target as it was: after a failure this throws OutputError saying so, after a signal the
    // program ends as the signal would. Once everything is in place the run is complete, and a
    // signal that arrives later is ignored until the program ends.
    // Where a target's earlier contents cannot be kept (no hard links on its file system) it is
    // replaced last, so that everything before can still be taken back; a failure after it has
    // been replaced says so. What could not be put back is named in the message, with the file
    // that holds its earlier contents.
    static void commit_all(std::initializer_list<OutputFile *> files);

    struct Impl;

private:
    explicit OutputFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace qapp::sys

#endif
