// Every line iidcc writes of its own: the events of ~dcc/out, what it tells the peer's query and
// the peer itself. Each format is defined here once; the daemon fills it in through event_text,
// and the start of a run reads the last run's lines back against the same table.
// A transfer's event follows "#ID NICK "NAME" " on its line. Every conversion takes text
// (%d: what is printed there is a number).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace iidcc {

// Runs in the compiler, where reaching the throw makes the call no constant expression and stops
// the build. "progress: %d %%" counts 1, since "%%" takes no field. A lone '%' at the end meets
// the closing zero and throws too; fill_event relies on that, as it steps past the character after
// '%' without looking for the end of the text.
consteval std::size_t conversions_in(const char* format) {
  std::size_t count = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == 'd' || *p == 's') {
      ++count;
    } else if (*p != '%') {
      throw "a format takes %d, %s or %%";
    }
  }
  return count;
}

// The count of fields is part of the type, so event_text can compare it with its arguments while
// compiling. The text is held as a pointer and not copied, so it has to outlive the format, as a
// string literal does.
template <std::size_t N>
struct EventFormat {
  const char* text;
  // Being consteval, it accepts only a format known to the compiler; text put together at run time
  // cannot become an EventFormat.
  consteval EventFormat(const char* format) : text(format) {  // NOLINT: implicit on purpose
    if (conversions_in(format) != N) throw "format does not match its count of fields";
  }
};

// `format` with its conversions replaced by `fields` in order, "%%" by "%"
std::string fill_event(const char* format, const std::string* fields, std::size_t count);

// Takes std::string, string_view and C strings. The copy gives fill_event strings that no longer
// depend on the caller's argument. A null C string must not be passed, as string_view measures its
// length.
inline std::string event_field(std::string_view text) {
  return std::string(text);
}
// Integers of every width end here and print in decimal; a bool prints as 1 or 0 and a char as its
// code. A floating value or a scoped enum matches neither overload, so the caller has to turn it
// into text first.
template <class T>
requires std::is_integral_v<T> std::string event_field(T value) {
  return std::to_string(value);
}

// Lines are built by nesting: the text made from one format is a field of the next. ID 7, nick
// bob, the name a.txt with its quotes and the text of kProgress for 40, put into kTransferLine,
// give #7 bob "a.txt" progress: 40 %. kTransferLine adds no quotes itself, so the name has to
// bring them.
template <std::size_t N, class... Fields>
std::string event_text(const EventFormat<N>& format, const Fields&... fields) {
  static_assert(sizeof...(Fields) == N, "a field for every conversion");
  // The extra empty string keeps the array from having no elements when a format takes no field.
  // fill_event is given N and not N + 1, so it is never read.
  const std::string filled[N + 1] = {event_field(fields)..., std::string()};
  return fill_event(format.text, filled, N);
}

// what a transfer's event says of it to the start of the next run
enum class Left {
  kNothing,      // a note, a refusal or a listing: the transfer stays as it was
  kWaiting,      // an offer to us waits
  kAskedResume,  // our RESUME waits for its ACCEPT: the offer still waits
  kResumedOnto,  // receiving again onto a part
  kStoringOnto,  // receiving onto a fresh part
  kOffered,      // our offer is out
  kRunning,      // the data moves
  kSending,      // ours moves
  kEnded,        // the transfer is over
};

namespace ev {
// a transfer's line: its ID, the peer, the name quoted, the event
inline constexpr EventFormat<4> kTransferLine{"#%d %s %s %s"};

// a transfer's events
inline constexpr EventFormat<3> kOffer{"offer: %d bytes from %s port %d"};
// Starts with the same "offer: %d bytes" as kOffer and differs only after it, so the words that
// follow the size are what tells the two apart when they are read back.
inline constexpr EventFormat<2> kPassiveOffer{
    "offer: %d bytes, passive (token %s): iidcc listens and the sender connects"};
inline constexpr EventFormat<1> kWaiting{"waiting: %s"};
// Has no entry of its own in kEventMeanings: it has the form of kWaiting, "waiting: " and then
// free text, and so is read back as kWaiting. Another first word would lose that.
inline constexpr EventFormat<0> kWaitingAfresh{
    "waiting: the offer may still be accepted afresh or declined"};
inline constexpr EventFormat<1> kWaitingAgain{"waiting again: iidcc was restarted; %s"};
// Begins with "; " because it is a tail to be put behind another text, not an event of its own.
inline constexpr EventFormat<3> kResumable{"; \"resume %d\" goes on from the %d bytes kept in %s"};
// The ID is passed twice, since fields are used up in order and none can be named again. ID 3, 3,
// a directory and 60 give: write "accept 3" or "decline 3" to that directory's in within 60 s.
inline constexpr EventFormat<4> kAnswers{
    "write \"accept %d\" or \"decline %d\" to %s/in within %d s"};
inline constexpr EventFormat<1> kAccepted{"accepted: storing as %s"};
inline constexpr EventFormat<2> kResumingAsked{
    "resuming: asked for the rest from byte %d, onto %s"};
// The next run reads this as kResumedOnto and kAccepted as kStoringOnto: both name the part, but
// this one held bytes before the transfer began to write.
inline constexpr EventFormat<2> kResumed{"resumed: going on from byte %d of %s"};
// Shares its first word with kResumingAsked but goes the other way: there we receive, here we
// send. It is read back as kOffered, because our data counts as moving only from kConnectedSending
// on.
inline constexpr EventFormat<1> kResumingSending{
    "resuming: sending from byte %d, as the peer asked"};
// The next run finds these words through kEventMeanings. When the wording of an event in that
// table changes, keep the former wording as a format and an entry of its own, as kOfferedFrom
// does, or lines already written are no longer recognised.
inline constexpr EventFormat<4> kOffered{
    "offered: %d bytes at %s port %d, withdrawn if not taken within %d s"};
// our offer as an older iidcc wrote it, read back at the start from its status
inline constexpr EventFormat<4> kOfferedFrom{
    "offered: %d bytes from %s port %d, withdrawn if not taken within %d s"};
// Names no address or port, as there is none to give before the peer's answer says where it
// listens.
inline constexpr EventFormat<2> kOfferedPassive{
    "offered passive: %d bytes, withdrawn if not answered within %d s; the peer listens and "
    "iidcc connects, and the peer's client may have to take it by hand (irssi: /dcc get)"};
// Here we listen and the sender connects; in kReplyTaken the peer listens and we connect. Both are
// read back as kNothing, so the transfer keeps what an earlier line said of it.
inline constexpr EventFormat<3> kAnsweredPassive{
    "answered: listening at %s port %d; the sender must connect within %d s"};
inline constexpr EventFormat<2> kReplyTaken{"answered: the peer listens at %s port %d; connecting"};
// The address and the first port are the outside ones, which the offer names; the last port is the
// one on this machine. The two ports may differ.
inline constexpr EventFormat<4> kMapped{"mapped: the router (%s) forwards %s port %d to port %d"};
// One port is enough here, unlike in kMapped: a pinhole only opens the firewall and translates
// neither address nor port.
inline constexpr EventFormat<2> kPinholed{
    "pinhole: the router (upnp) lets peers through its firewall to %s port %d"};
inline constexpr EventFormat<0> kConnectedSending{"connected: sending"};
inline constexpr EventFormat<0> kConnectedReceiving{"connected: receiving"};
// Only the first '%' takes a field; "%%" prints the sign itself, so 40 gives "progress: 40 %".
inline constexpr EventFormat<1> kProgress{"progress: %d %%"};
inline constexpr EventFormat<3> kCompleted{"completed: %d bytes, %s, %s"};
inline constexpr EventFormat<1> kFailed{"failed: %s"};
inline constexpr EventFormat<1> kRefused{"refused: %s"};
// Ends the transfer for the next run, while kRefused leaves it as it was: a refused request does
// not take away the offer it was about.
inline constexpr EventFormat<1> kNotOffered{"not offered: %s"};
inline constexpr EventFormat<1> kNote{"note: %s"};
inline constexpr EventFormat<0> kDeclined{"declined"};
inline constexpr EventFormat<0> kCancelled{"cancelled"};
inline constexpr EventFormat<1> kExpired{"expired: %s"};
inline constexpr EventFormat<1> kStalled{"stalled: no progress for %d s"};
inline constexpr EventFormat<1> kWithdrawn{"withdrawn: %s"};
inline constexpr EventFormat<1> kDropped{"dropped: %s"};
inline constexpr EventFormat<1> kStopped{"stopped: %s"};
inline constexpr EventFormat<2> kAnswersRequest{
    "answers: the request for %s, taken as from a nick on --accept; %d more offer(s) of it to "
    "come"};
inline constexpr EventFormat<1> kVersionAsked{
    "asked: the sender's VERSION, for the width of its acknowledgements; xferin waits for it %d s "
    "at most"};
// The second field is the reason, one of the kWidthBy texts below. With kWidthByUser for ID 5 the
// line ends: as "accept 5 ack64" said.
inline constexpr EventFormat<2> kAckWidth{"acknowledgements: %d bytes, %s"};
// the listing of a transfer, by `list`
inline constexpr EventFormat<1> kListedOffer{"offer waiting for accept, %d bytes"};
// A listing can be written at any stage of a transfer, so the table reads it back as kNothing;
// "sending: " here must not be taken to mean that data moves.
inline constexpr EventFormat<1> kListedSending{"sending: %s"};
inline constexpr EventFormat<1> kListedReceiving{"receiving: %s"};
// what a listing says of a transfer that does not move yet, with its size
inline constexpr EventFormat<1> kListedStarting{"starting, %d bytes"};
// The texts that only fill part of a listing have no entry in kEventMeanings, because the words at
// the start of the whole listing are what is matched.
inline constexpr EventFormat<1> kListedOffered{"offered, not yet taken, %d bytes"};
inline constexpr EventFormat<1> kListedResumeAsked{
    "asked to resume, waiting for the peer's ACCEPT, %d bytes"};
inline constexpr EventFormat<1> kListedPassiveOffered{
    "offered, waiting for the peer's answer, %d bytes"};
inline constexpr EventFormat<1> kListedAnswered{
    "answered, waiting for the sender to connect, %d bytes"};
inline constexpr EventFormat<1> kListedConnecting{"connecting to the peer, %d bytes"};
inline constexpr EventFormat<0> kListedPassive{", passive"};
// a passive transfer whose connection is made over IPv6: our answer, or the peer's, names it
inline constexpr EventFormat<0> kListedPassive6{", passive over IPv6"};
// Begins with a comma, as the two passive marks above do, because it is added behind a listing
// that has already given the size.
inline constexpr EventFormat<1> kListedWithdrawnIn{", withdrawn if not taken within %d s"};

// the parts of a transfer's events
inline constexpr EventFormat<2> kAcknowledged{"; %d of %d bytes acknowledged"};
// A reason without a first word such as "note: " or "failed: ". The formats in this group are
// fields or tails of an event, so on their own they mean nothing to the next run.
inline constexpr EventFormat<1> kNoMapping{"no port mapping: %s"};
inline constexpr EventFormat<1> kNoPinhole{"no pinhole: %s"};
inline constexpr EventFormat<0> kGoesPassive{
    "without a port mapping nobody outside reaches this machine: the offer goes out passive"};
inline constexpr EventFormat<0> kConnectFailed{"the connection to the peer's answer failed"};
inline constexpr EventFormat<0> kSecondReply{"a second answer to an offer taken already"};
inline constexpr EventFormat<0> kNoToken{"no random token for a passive offer"};
inline constexpr EventFormat<2> kMappingPaused{"the router is asked again in %d s, after: %s"};
inline constexpr EventFormat<1> kUnreachableRouter{
    "the router reported %s as its outside address, which peers cannot reach; offered without "
    "the mapping"};
inline constexpr EventFormat<2> kNoRecord{
    "no record of it beside %s (%s): a broken transfer of it cannot be resumed"};
// The first field is a finished reason and the second the part that stays on disk, so the user
// learns that the bytes received so far are not lost.
inline constexpr EventFormat<2> kRefusedKept{"%s; %s is kept"};
inline constexpr EventFormat<1> kRefusedStands{"%s; the offer goes on as it was"};
inline constexpr EventFormat<0> kResumeOfTakenOffer{
    "a RESUME of an offer the peer has taken already"};
// For a RESUME that leaves nothing to send, such as one at byte 1000 of 1000. kPeerHoldsAll tells
// the peer of the same case.
inline constexpr EventFormat<3> kWithdrawnHeldAll{
    "%s asked to resume at byte %d of %d; the peer must remove its copy or turn auto-resume off, "
    "then be sent the file again"};
inline constexpr EventFormat<1> kWithdrawnNoNick{"the server says there is no nick %s"};
inline constexpr EventFormat<0> kSenderNotAnswerable{"the sender's nick is not one to answer"};
inline constexpr EventFormat<2> kPointsAt{"the offer points at %s, %s"};
// Starts with a blank and stands in brackets, so that it can follow a refusal such as kPointsAt
// directly.
inline constexpr EventFormat<0> kAllowPrivateHint{" (--allow-private lets it through)"};
inline constexpr EventFormat<0> kTooMany{"too many transfers at once"};
// Prints what room_for_offer worked from, not its result. With 209715200 bytes free, 104857600
// still to come and the margin of 67108864, the room is 37748736, so an offer of 40000000 bytes is
// refused.
inline constexpr EventFormat<5> kNoRoom{
    "%d bytes do not fit in %s: %d bytes free there, less %d still to come to the transfers "
    "running and a margin of %d (--max-size BYTES sets a fixed limit instead)"};
// why the acknowledgements of a file of 4 GiB or more have their width
inline constexpr EventFormat<1> kWidthByUser{"as \"accept %d ack64\" said"};
inline constexpr EventFormat<1> kWidthByOption{"%s is on --ack64"};
inline constexpr EventFormat<1> kWidthByMirc{"the sender's VERSION names mIRC: %s"};
inline constexpr EventFormat<1> kWidthByOther{"the sender's VERSION names no mIRC: %s"};
inline constexpr EventFormat<1> kWidthByNoVersion{"no VERSION answer within %d s"};
inline constexpr EventFormat<0> kNotANick{"that is not a nick"};
inline constexpr EventFormat<1> kOwnNick{"%s is your own nick"};
inline constexpr EventFormat<2> kPathError{"%s: %s"};
inline constexpr EventFormat<1> kNotRegular{"%s is not a regular file"};
inline constexpr EventFormat<0> kEmptyFile{
    "the file is empty; several clients refuse an offer of 0 bytes and it would wait forever"};
inline constexpr EventFormat<1> kNoRoute{"no IPv4 route to %s; give --own-ip"};
inline constexpr EventFormat<1> kNoRoute6{
    "no IPv6 route to %s; give --own-ip with an IPv6 address, or send -4"};
// a peer's passive offer that would be answered over IPv6, with no IPv6 address of ours known
inline constexpr EventFormat<1> kAnswerNot6{
    "no IPv6 route to %s to answer with; the answer names IPv4"};
inline constexpr EventFormat<2> kCannotRun{"cannot run %s: %s"};
inline constexpr EventFormat<1> kNoFreeName{"no free name for it in %s"};
inline constexpr EventFormat<0> kCannotStore{"cannot store it"};
// Another free port would not do: the peer connects to the port the offer named once it has its
// ACCEPT, and a router's mapping leads to one fixed port here.
inline constexpr EventFormat<1> kListenAgain{"xferout could not listen on port %d again to resume"};
inline constexpr EventFormat<0> kAcceptNotSent{"the ACCEPT could not be sent through ii"};
inline constexpr EventFormat<0> kOfferNotSent{"the offer could not be sent through ii"};
inline constexpr EventFormat<1> kSentMore{
    "the peer sent more than the %d bytes it offered; stopped"};
inline constexpr EventFormat<2> kNotRenamed{"could not be renamed to %s: %s"};
inline constexpr EventFormat<0> kClosedEarly{"the sender closed the connection early"};
inline constexpr EventFormat<0> kBrokeOff{"the connection to the sender broke off"};
// The helper's name, then the signal as a number and as text. A helper that ends by a signal has
// no last line to report, so the reason comes from its exit status.
inline constexpr EventFormat<3> kEndedBySignal{"%s was ended by signal %d (%s)"};
inline constexpr EventFormat<1> kNoResult{"%s ended without a result"};
inline constexpr EventFormat<1> kNoFreePort{"no free port in %s"};
inline constexpr EventFormat<1> kNobodyTook{"nobody took the offer within %d s; withdrawn"};
// Unlike kNobodyTook this is about a peer's offer that we receive, so there is a part on disk, and
// the text says that it stays.
inline constexpr EventFormat<2> kNoAcceptOfResume{
    "no ACCEPT of our RESUME within %d s; %s is kept"};
inline constexpr EventFormat<1> kNotAccepted{"not accepted within %d s"};
inline constexpr EventFormat<1> kNotConnected{"the sender did not connect within %d s"};
inline constexpr EventFormat<0> kStoppedEnded{"iidcc was ended"};

// iidcc's own lines
// how peers reach the user when offers use IPv6: the address, what it is, what the router does
inline constexpr EventFormat<3> kReachIpv6{
    "reach: offers use IPv6 and name %s, %s%s; a peer with IPv4 only cannot take them: "
    "\"send -4 NICK PATH\" offers IPv4 (--family 4 for every offer)"};
// None of iidcc's own lines has an entry in kEventMeanings. Some begin with "note: " or "refused:
// " as a transfer's events do; what sets them apart is that no ID, nick and quoted name stand in
// front.
inline constexpr EventFormat<4> kStarted{
    "started for %s on %s; commands to %s/in, downloads in %s"};
inline constexpr EventFormat<1> kNoIiFifo{
    "note: no ii FIFO at %s yet: is ii running with the same -i and -s?"};
inline constexpr EventFormat<2> kOpenDownloads{
    "note: %s has mode %s: others may read what arrives there (chmod 700 it)"};
inline constexpr EventFormat<1> kSecondRefused{
    "note: a second iidcc (process %d) was started for this ii and refused: this one goes on"};
inline constexpr EventFormat<2> kUnownedPart{
    "note: %s (%d bytes) is a part file that no transfer owns"};
// A tail for kUnownedPart. Its size is that of the whole offer, while the size in kUnownedPart is
// what the part holds: a part of 10 bytes may go on to an offer of 40.
inline constexpr EventFormat<3> kUnownedResumable{
    "; it can be resumed: %s's offer of %s (%d bytes) goes on from it"};
// "resume ID" is printed as it stands, as a hint at the command's form; no field fills in the
// number.
inline constexpr EventFormat<3> kUnownedResumableAsked{
    "; it can be resumed: %s's offer of %s (%d bytes) waits, and \"resume ID\" goes on from it"};
inline constexpr EventFormat<2> kAcceptUnasked{
    "refused: a DCC ACCEPT from %s for port %d that no RESUME of ours asked for"};
// Names the token and not a port, because passive offers go out with port 0, which cannot tell one
// from another.
inline constexpr EventFormat<2> kReplyUnasked{
    "refused: a DCC SEND answer from %s with token %s that no passive offer of ours to it has"};
inline constexpr EventFormat<2> kResumeUnknown{
    "refused: a DCC RESUME from %s for port %d that no offer of ours has"};
inline constexpr EventFormat<1> kError{"error: %s"};
inline constexpr EventFormat<2> kCannot{"error: cannot %s: %s"};
inline constexpr EventFormat<3> kCannotFifo{"error: cannot %s: %s: %s"};
// Wraps a finished error text and adds the question, so the first field is the whole message
// before it.
inline constexpr EventFormat<1> kIsIiRunning{"%s (is ii running?)"};
inline constexpr EventFormat<1> kNoResumableOffer{"error: no offer #%d is waiting to be resumed"};
inline constexpr EventFormat<4> kNoKeptPart{
    "error: resume %d: no part of %s from %s is kept in %s"};
inline constexpr EventFormat<1> kNoAcceptableOffer{"error: no offer #%d is waiting to be accepted"};
inline constexpr EventFormat<2> kBadAcceptName{"error: accept %d: %s"};
inline constexpr EventFormat<1> kNoTransfer{"error: no transfer #%d"};
inline constexpr EventFormat<2> kNotAnOffer{
    "error: #%d is no offer waiting; \"cancel %d\" ends a transfer"};
inline constexpr EventFormat<0> kPingNotANick{"error: ping: that is not a nick"};
inline constexpr EventFormat<1> kCannotRunClock{"error: cannot run lagclock: %s"};
inline constexpr EventFormat<2> kLongCommands{
    "error: ignored %d command line(s) longer than %d bytes"};
inline constexpr EventFormat<2> kLongOutLines{
    "note: ignored %d line(s) of ii's out files longer than %d bytes"};
inline constexpr EventFormat<1> kPollFailed{"error: poll: %s"};
inline constexpr EventFormat<0> kNoTransfers{"no transfers"};
// The seconds are text because they may have a fraction, which event_field does not turn into
// text.
inline constexpr EventFormat<2> kLag{"lag to %s: %s s"};
inline constexpr EventFormat<1> kPingSent{"ping sent to %s"};
inline constexpr EventFormat<1> kPingNoSuchNick{
    "ping to %s: the server says there is no such nick"};
inline constexpr EventFormat<2> kPingUnanswered{"ping to %s: no answer within %d s"};
// After the signal come three separate counts: transfers ended, our offers withdrawn and the
// peers' offers kept. Only the last can be accepted after the next start.
inline constexpr EventFormat<4> kStoppedBySignal{
    "stopped by signal %d: ended %d transfer(s), withdrew %d offer(s) of ours, kept %d offer(s) "
    "to us for the next start"};
// The fields are the port, the router's error, the seconds to the next try and the seconds left of
// the lease. The tries finish with kUnmapDone when the router confirms, or with kUnmapLapsed when
// the lease runs out first.
inline constexpr EventFormat<4> kUnmapFailed{
    "mapping: the router did not confirm the removal of the forward to port %d (%s); asked "
    "again in %d s, until it does or the lease ends in %d s"};
inline constexpr EventFormat<1> kUnmapDone{
    "mapping: the router has removed the forward to port %d"};
inline constexpr EventFormat<2> kUnmapLapsed{
    "mapping: the router never confirmed the removal of the forward to port %d (%s); it ends "
    "with its lease"};
// the user's XDCC requests, as read from the lines they write to a bot's query
inline constexpr EventFormat<4> kRequestStands{
    "request: %s to %s stands for %d offer(s), for %d s: its offers are taken as they come"};
inline constexpr EventFormat<3> kRequestNotStanding{"request: %s to %s not standing: %s"};
inline constexpr EventFormat<1> kTooManyRequests{"%d requests stand already"};
inline constexpr EventFormat<3> kRequestCancelled{"request: %s to %s cancelled by %s"};
inline constexpr EventFormat<3> kRequestExpired{
    "request: %s to %s expired: no more offers within %d s"};
// Shows what is left of the request, in offers and in seconds, where kRequestStands gives the
// figures it began with.
inline constexpr EventFormat<4> kListedRequest{
    "request: %s to %s stands, %d offer(s) to come, %d s left"};
inline constexpr EventFormat<1> kNoRequests{"error: forget: no request to %s stands"};
inline constexpr EventFormat<1> kLeftMapping{
    "mapping: removed the router's forward to port %d, which an earlier run of iidcc left"};

// into the peer's query, and to the peer
inline constexpr EventFormat<2> kPartnerRefused{"refused %s: %s"};
inline constexpr EventFormat<2> kPartnerRefusedResume{"refused the RESUME of %s: %s"};
inline constexpr EventFormat<4> kPartnerOffers{"%s offers %s (%d bytes): %s"};
inline constexpr EventFormat<3> kPartnerWaitsAgain{
    "iidcc was restarted; %s's offer of %s waits again: %s"};
inline constexpr EventFormat<2> kPartnerReceiving{"receiving %s (%d bytes)"};
inline constexpr EventFormat<2> kPartnerOffering{"offering %s (%d bytes)"};
inline constexpr EventFormat<2> kPartnerEnded{"%s: %s"};
// The kPeer lines are read by the other side, so they address it as "you" and give no transfer ID
// or local path, which would mean nothing there.
inline constexpr EventFormat<1> kPeerDeclined{"declined %s"};
inline constexpr EventFormat<1> kPeerWithdrew{"withdrew the offer of %s"};
inline constexpr EventFormat<2> kPeerWithdrewNotTaken{
    "withdrew the offer of %s: not taken within %d s"};
inline constexpr EventFormat<2> kPeerHoldsAll{
    "withdrew the offer of %s: you hold all %d bytes already"};
}  // namespace ev

// Every format of a transfer's events and listings with what it says of the transfer to the
// next run, walked in order: the first that matches wins. An event not here changes nothing.
struct EventMeaning {
  // Points at the text of the ev format itself, so the words written and the words looked for
  // cannot drift apart.
  const char* format;
  Left left;
};
// An offer gives kWaiting, a refusal after it changes nothing, "accepted: " gives kStoringOnto,
// "progress: " kRunning and "cancelled" kEnded. A new event that starts, moves or ends a transfer
// needs an entry here; without one the next run goes by the line before it, and a transfer that is
// over would still look alive.
inline constexpr EventMeaning kEventMeanings[] = {
    {ev::kOffer.text, Left::kWaiting},
    {ev::kPassiveOffer.text, Left::kWaiting},
    {ev::kWaitingAgain.text, Left::kWaiting},
    {ev::kWaiting.text, Left::kWaiting},
    {ev::kResumingAsked.text, Left::kAskedResume},
    {ev::kResumed.text, Left::kResumedOnto},
    {ev::kAccepted.text, Left::kStoringOnto},
    {ev::kOffered.text, Left::kOffered},
    {ev::kOfferedFrom.text, Left::kOffered},
    {ev::kOfferedPassive.text, Left::kOffered},
    {ev::kResumingSending.text, Left::kOffered},
    {ev::kConnectedSending.text, Left::kSending},
    {ev::kConnectedReceiving.text, Left::kRunning},
    {ev::kProgress.text, Left::kRunning},
    {ev::kNote.text, Left::kRunning},
    {ev::kMapped.text, Left::kNothing},
    {ev::kPinholed.text, Left::kNothing},
    {ev::kAnsweredPassive.text, Left::kNothing},
    {ev::kReplyTaken.text, Left::kNothing},
    {ev::kRefused.text, Left::kNothing},
    {ev::kListedOffer.text, Left::kNothing},
    {ev::kListedSending.text, Left::kNothing},
    {ev::kListedReceiving.text, Left::kNothing},
    {ev::kCompleted.text, Left::kEnded},
    {ev::kFailed.text, Left::kEnded},
    {ev::kNotOffered.text, Left::kEnded},
    {ev::kDeclined.text, Left::kEnded},
    {ev::kCancelled.text, Left::kEnded},
    {ev::kExpired.text, Left::kEnded},
    {ev::kStalled.text, Left::kEnded},
    {ev::kWithdrawn.text, Left::kEnded},
    {ev::kDropped.text, Left::kEnded},
    {ev::kStopped.text, Left::kEnded},
};

}  // namespace iidcc
