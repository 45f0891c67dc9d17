// kestro-fbb-server: an FBB mail server that answers White Pages requests
// by a reply message in FBB's import file.
#ifndef KESTRO_KESTRO_FBB_SERVER_FBB_SERVER_H_
#define KESTRO_KESTRO_FBB_SERVER_FBB_SERVER_H_

#include <string>
#include <vector>

namespace kestro::adapter {

// What FBB's request file holds: line 1 "SP NAME < SENDER", line 2 the
// title, then the body up to "/EX".
struct MailRequest {
  std::string server;  // NAME, the reply's sender
  std::string sender;  // the user's call, checked by CutUserCall
  std::string title;
  // One per body line that holds a call, or a search (kept as the line).
  std::vector<std::string> calls;
};

// At most this many calls (and searches) of one message are answered.
inline constexpr std::size_t kMaxMailCalls = 20;

// False, with a line for the sysop, when line 1 names no sender.
bool ParseMailRequest(const std::string& text, MailRequest* request, std::string* error);

// The call a body line asks for, as ClassifyRequest takes it ("CALL",
// FBB's "CALL ?", "CALL-7", "WP CALL"): its base call, upper-cased. Empty
// for any other line.
std::string CallOfLine(const std::string& line);

// The reply message for the import file: "SP SENDER < SERVER", the title,
// the text with LF line ends and "/EX". A text line that begins with "/EX"
// in any case gets a leading blank and 1Ah bytes are dropped, so the text
// cannot end the message.
std::string ImportMessage(const MailRequest& request, const std::string& text);

// Appends `message` to the import file under an exclusive flock, all or
// nothing: on any failure the file is cut back to the length it had under
// the lock. The message is flushed to disk before the lock is let go.
bool AppendToImport(const std::string& path, const std::string& message, std::string* error);

// argv[1] the request file (FBB runs the server in its server directory).
// Exit status 0: the reply is in the import file and the request file is
// deleted (FBB then deletes the request message). 10: no reply was filed
// (broken settings, an unreadable or malformed request, a full disk...);
// the request file stays and FBB keeps the request message, and the reason
// goes to standard error. 2: a usage error.
int FbbServerMain(int argc, char** argv);

}  // namespace kestro::adapter

#endif  // KESTRO_KESTRO_FBB_SERVER_FBB_SERVER_H_
