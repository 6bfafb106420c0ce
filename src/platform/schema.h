#pragma once
// The database's layout: every path, queue name and record member that the app, the
// server functions, the access rules and the tests share. Code names a node through
// these constants and builders, never through a string literal of its own, so a path is
// spelt in one place.
//
// Members are short keys (the stored form); the constants give them names that say what
// they hold. Builders return full paths without a leading '/'.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kv::schema {

// ---------------------------------------------------------------- top-level nodes
inline constexpr std::string_view kUsers = "cash_users";         // cash_users/<uid>
inline constexpr std::string_view kPublicPools = "cash_pb";      // cash_pb/<pool>/<fee>
inline constexpr std::string_view kPrivateRooms = "pvt/rooms";   // pvt/rooms/<rid>
inline constexpr std::string_view kRoomCodes = "pvt/rc";         // pvt/rc/<code>
inline constexpr std::string_view kTransactions = "wa_txn";      // wa_txn/<tid>
inline constexpr std::string_view kConf = "conf";                // remote configuration
inline constexpr std::string_view kReferrals = "ref_tbl";        // ref_tbl/<code>
inline constexpr std::string_view kSupportQueries = "q";         // q/<key>
inline constexpr std::string_view kServerState = "srv";          // the server functions' own
inline constexpr std::string_view kPrivate = "pvt";              // parent of rooms and codes
inline constexpr std::string_view kRollChecks = "ckp1";          // ckp1/<uid>: roll-count reports
inline constexpr std::string_view kWaitTime = "waitTime";        // seconds a public table waits
inline constexpr std::string_view kTurnTime = "turnT";           // seconds of a turn
inline constexpr std::string_view kShowWait = "showWt";          // whether the wait is shown
inline constexpr std::string_view kServerInfo = ".info";         // the store's own (clock offset)

// Below .info: what the store says of itself.
namespace info {
inline constexpr std::string_view kServerTimeOffset = "serverTimeOffset";
}  // namespace info

// Below srv: the server functions' records of rooms.
namespace srv {
inline constexpr std::string_view kRooms = "rooms";   // srv/rooms/<room key>
inline constexpr std::string_view kArchive = "arch";  // srv/arch/<room key>
}  // namespace srv

// ---------------------------------------------------------------- public pools
inline constexpr std::string_view kPoolTwo = "two";
inline constexpr std::string_view kPoolFour = "four";
inline constexpr std::string_view kPoolMatch = "match";     // cash_pb/<pool>/<fee>/match: the counter node
inline constexpr std::string_view kPoolCounter = "ctr";     // cash_pb/<pool>/<fee>/match/ctr
inline constexpr std::string_view kPoolWaitList = "wList";  // cash_pb/<pool>/<fee>/wList/<group>
inline constexpr std::string_view kPoolRooms = "room";      // cash_pb/<pool>/<fee>/room/<rid>

// ---------------------------------------------------------------- user node members
namespace user {
inline constexpr std::string_view kChips = "d_b";
inline constexpr std::string_view kWinnings = "w_b";
inline constexpr std::string_view kWithdrawals = "wd_c";
inline constexpr std::string_view kPayoutAccount = "wd_ac";
inline constexpr std::string_view kPushToken = "p_t";
inline constexpr std::string_view kEnteredReferral = "en_ref";
inline constexpr std::string_view kPeerChats = "p2p";
inline constexpr std::string_view kRating = "r";
inline constexpr std::string_view kScore = "st";
inline constexpr std::string_view kServerKept = "sv";  // the server functions' own: sv/<member>
}  // namespace user

// cash_users/<uid>/sv: what the server functions keep of a user.
namespace user_sv {
inline constexpr std::string_view kOutbox = "ob";   // ob/<tid>: movements still to be written
inline constexpr std::string_view kCredits = "cr";  // operator credits in all
inline constexpr std::string_view kStakes = "stk";  // stk/<tid>: stake records
inline constexpr std::string_view kFees = "fee";    // fee/<room key>
inline constexpr std::string_view kWon = "won";     // won/<room key>: pots paid
}  // namespace user_sv

// A stake record below sv/stk.
namespace stake {
inline constexpr std::string_view kState = "st";
inline constexpr std::string_view kAmount = "a";
}  // namespace stake

// cash_users/<uid>/st: the player's score record.
namespace score {
inline constexpr std::string_view kScore = "s";
inline constexpr std::string_view kCaptured = "c";
inline constexpr std::string_view kWins = "w";
}  // namespace score

// cash_users/<uid>/wd_ac: the payout account.
namespace payout_account {
inline constexpr std::string_view kAccount = "ac_id";
inline constexpr std::string_view kVpa = "vpa";
inline constexpr std::string_view kContact = "c_id";
}  // namespace payout_account

// cash_users/<uid>/p2p.
namespace peer_chats {
inline constexpr std::string_view kUnread = "un_rd";
}  // namespace peer_chats

// ---------------------------------------------------------------- transaction record
// wa_txn/<tid>.
namespace txn {
inline constexpr std::string_view kUser = "u_id";
inline constexpr std::string_view kAmount = "a";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kTime = "t";
inline constexpr std::string_view kBalanceAfter = "bl";  // winnings after a movement of winnings
inline constexpr std::string_view kChipsAfter = "dbl";   // chips after a movement of chips
inline constexpr std::string_view kStatus = "s";
inline constexpr std::string_view kRoom = "gm_id";
}  // namespace txn

// ---------------------------------------------------------------- configuration keys
// conf/<key>.
namespace conf {
inline constexpr std::string_view kCheckout = "p_c";       // secrets, but for r_k
inline constexpr std::string_view kCheckoutKeyId = "r_k";  // conf/p_c/r_k
inline constexpr std::string_view kUpgradeInfo = "upgradeInfo_play";
inline constexpr std::string_view kTerms = "tnc";
inline constexpr std::string_view kStakes = "bet_amt";  // {"2p": [...], "4p": [...]}
inline constexpr std::string_view kStakesTwo = "2p";
inline constexpr std::string_view kStakesFour = "4p";
inline constexpr std::string_view kSpinPool = "ad_imp";  // conf/ad_imp/imp
inline constexpr std::string_view kSpinPoolUnits = "imp";
inline constexpr std::string_view kWithdrawFees = "wd_amt";  // conf/wd_amt/feelist
inline constexpr std::string_view kWithdrawFeeList = "feelist";
inline constexpr std::string_view kSupport = "cs";
inline constexpr std::string_view kRegistrationUrl = "reg_url";
inline constexpr std::string_view kTutorialUrl = "tut_url";
inline constexpr std::string_view kRequestExpiry = "reqExpTime";
inline constexpr std::string_view kMenuGate = "t_nos";
}  // namespace conf

// A band of conf/wd_amt/feelist: the fee of a withdrawal in (min, max].
namespace fee_band {
inline constexpr std::string_view kMin = "min";
inline constexpr std::string_view kMax = "max";
inline constexpr std::string_view kFee = "fee";
}  // namespace fee_band

// conf/upgradeInfo_play: which builds are asked or made to update.
namespace upgrade {
inline constexpr std::string_view kUrl = "url";
inline constexpr std::string_view kDepositBelow = "dep_below";
inline constexpr std::string_view kForceBelow = "force_below";
inline constexpr std::string_view kFromStore = "upd_frm_str";
}  // namespace upgrade

// ---------------------------------------------------------------- request queues
namespace queue {
inline constexpr std::string_view kStake = "gm_rq";              // stake taken or given back
inline constexpr std::string_view kTableEntry = "enterGm_rq_v2";  // join or leave a table
inline constexpr std::string_view kOldTableEntry = "enterGm_rq";  // only ever deleted
inline constexpr std::string_view kConvert = "c_rq";
inline constexpr std::string_view kDeposit = "pg_t";
inline constexpr std::string_view kWithdraw = "wd_rq";
inline constexpr std::string_view kWin = "w_rq";
inline constexpr std::string_view kRefund = "ref_rq";
}  // namespace queue

// ---------------------------------------------------------------- request record members
namespace req {
inline constexpr std::string_view kStatus = "s";  // answer: 1 done, 0 refused
inline constexpr std::string_view kTxn = "tid";
inline constexpr std::string_view kAmount = "a";
inline constexpr std::string_view kGame = "gid";
inline constexpr std::string_view kType = "t";
inline constexpr std::string_view kPlayer = "pi";
inline constexpr std::string_view kOrder = "oid";
inline constexpr std::string_view kFundAccount = "fid";
inline constexpr std::string_view kFromReferral = "r";
inline constexpr std::string_view kVersion = "v";
inline constexpr std::string_view kMarker = "e";
}  // namespace req

// The player record of a room's players list (and of a table-entry request's pi).
namespace player {
inline constexpr std::string_view kUserId = "userId";
inline constexpr std::string_view kName = "userName";
inline constexpr std::string_view kImage = "userImageUrl";
inline constexpr std::string_view kColour = "assignedColor";
}  // namespace player

// ---------------------------------------------------------------- room node
namespace room {
inline constexpr std::string_view kId = "gameRoomId";
inline constexpr std::string_view kSeats = "maxPlayerCount";
inline constexpr std::string_view kCreatedAt = "createdAt";
inline constexpr std::string_view kPlayers = "players";
inline constexpr std::string_view kStarted = "game_started";
inline constexpr std::string_view kPlay = "game_play";
inline constexpr std::string_view kDice = "dm";   // dm/<seat flag>/<start index>
inline constexpr std::string_view kIntegrity = "ufm";
}  // namespace room

// Below a room's game_play.
namespace play {
inline constexpr std::string_view kRolls = "dRl";     // <seat>/dRl
inline constexpr std::string_view kMoves = "mvt";     // <seat>/mvt
inline constexpr std::string_view kAllRolls = "all";  // <seat>/all
inline constexpr std::string_view kImposed = "impH";  // <seat>/impH
inline constexpr std::string_view kMemes = "memes";   // <seat>/memes
inline constexpr std::string_view kJoined = "j";      // j/<colour>
inline constexpr std::string_view kChat = "c";
inline constexpr std::string_view kLeaves = "lv";
inline constexpr std::string_view kDepartures = "s_lv";
inline constexpr std::string_view kCancelled = "e";
inline constexpr std::string_view kLapses = "lps";
inline constexpr std::string_view kWinner = "win";
inline constexpr std::string_view kRollCheck = "ckp1";
inline constexpr std::string_view kLapseReport = "op";  // lps/<key>/op
}  // namespace play

// ---------------------------------------------------------------- room-code record
// pvt/rc/<code>: what a typed room code opens.
namespace room_code {
inline constexpr size_t kLength = 6;                       // characters of a code
inline constexpr std::string_view kPlayers = "p";          // user ids allowed at the table
inline constexpr std::string_view kGame = "gc";            // 0 Ludo, 1 Flappy
inline constexpr std::string_view kStake = "a";
inline constexpr std::string_view kRoom = "gm_id";         // the private room's id
inline constexpr std::string_view kTokensToWin = "g";      // optional, 4 when absent
}  // namespace room_code

// A Flappy table's records, directly below its private room node.
namespace flappy {
inline constexpr std::string_view kJoined = "j";    // j/<uid>
inline constexpr std::string_view kScores = "g_p";  // g_p/<position>
inline constexpr std::string_view kReports = "r";   // r/<uid>: the final score
inline constexpr std::string_view kForce = "f";     // 1: decide now
inline constexpr std::string_view kResult = "w";    // the server's decision
// Members of a g_p/<position> entry and of the result.
inline constexpr std::string_view kScore = "s";      // the current (then final) score
inline constexpr std::string_view kFinal = "f";      // the final score, at the end of play
inline constexpr std::string_view kTaps = "t";       // play times (ms) of the taps, at the end
inline constexpr std::string_view kResultStatus = "s";  // 1 a winner, 0 a draw
inline constexpr std::string_view kWinner = "u";
// Server records of the duels: srv/flappy/<rid>.
inline constexpr std::string_view kDuels = "srv/flappy";
}  // namespace flappy


// ---------------------------------------------------------------- tables and chat rooms
// A private room the server functions set terms for (a table): pvt/rooms/<rid>/tbl,
// written by the server only. Seats of a table are taken through the entry request.
namespace table {
inline constexpr std::string_view kTerms = "tbl";        // pvt/rooms/<rid>/tbl
inline constexpr std::string_view kStake = "a";          // chips per seat
inline constexpr std::string_view kTokensToWin = "g";    // 1 to 4
inline constexpr std::string_view kGame = "gc";          // 0 Ludo, 1 Flappy
inline constexpr std::string_view kCreator = "h";        // uid of the room's creator ("" for a paired table)
inline constexpr std::string_view kAllowed = "p";        // user ids allowed to sit
inline constexpr std::string_view kCode = "rc";          // the room code pointing at it, when one does
// Below an entry request: the stake taken while the seat is being given (server only).
inline constexpr std::string_view kPendingStake = "pd";
}  // namespace table

// Lobby chat rooms: chat/<gameId>_<parentId>/m/<key> holds the chat message records.
inline constexpr std::string_view kChatRooms = "chat";
namespace chat {
inline constexpr std::string_view kMessages = "m";
inline constexpr std::string_view kTimestamp = "timestamp";
inline constexpr std::string_view kAmount = "amount";
inline constexpr std::string_view kGameMode = "gameMode";
inline constexpr std::string_view kType = "type";             // 0 a user's, 2 the server's
inline constexpr std::string_view kUid1 = "uid1";
inline constexpr std::string_view kUid2 = "uid2";
inline constexpr std::string_view kGameRoomId = "gameRoomId";
inline constexpr std::string_view kUserName = "userName";
inline constexpr std::string_view kMobile = "mob";
inline constexpr std::string_view kName1 = "pn1";
inline constexpr std::string_view kName2 = "pn2";
inline constexpr std::string_view kGameCode = "gameCode";
inline constexpr std::string_view kCustomText = "customText";
inline constexpr int64_t kUserText = 0;
inline constexpr int64_t kAdminText = 2;
}  // namespace chat
// Server records of the pairing: srv/pair/<chat room>/<offer key> = the table's room id.
inline constexpr std::string_view kOfferClaims = "srv/pair";
// chat/<room>/m
std::string ChatMessagesPath(std::string_view chat_room);
// gameId "_" parentId
std::string ChatRoomId(std::string_view game_id, std::string_view parent_id);

// ---------------------------------------------------------------- referrals and the spin wheel
// ref_tbl/<code>, code = the referrer's ten-digit number: written by the server only.
namespace referral {
inline constexpr size_t kCodeLength = 10;
inline constexpr std::string_view kBalance = "w_b";      // referral balance, rupees
inline constexpr std::string_view kTotal = "t";          // total referral earnings
inline constexpr std::string_view kReferred = "all_refs";  // all_refs/<mobile>: a Refobj
inline constexpr std::string_view kName = "n";
inline constexpr std::string_view kGamesPlayed = "gp";
inline constexpr std::string_view kMobile = "mo";
inline constexpr std::string_view kTime = "ts";
inline constexpr std::string_view kServerKept = "sv";    // sv/cr credited in all, sv/by/<uid> tid, sv/ob outbox
inline constexpr std::string_view kCredited = "cr";
inline constexpr std::string_view kByUser = "by";
inline constexpr std::string_view kOutbox = "ob";
inline constexpr std::string_view kBalanceMoves = "mv";  // sv/mv/<tid>: {a, bl} a withdrawal or conversion applied
}  // namespace referral
// cash_users/<uid>/sv members of referrals and spins.
namespace user_sv {
inline constexpr std::string_view kReferral = "rf";         // {c: code, st: "q" queued / "p" paid / "x" refused, why}
inline constexpr std::string_view kSpinScore = "sc";        // the score a spin may spend, kept by the server
inline constexpr std::string_view kSpinCommitment = "sph";  // SHA-256 of the seed of the user's next spin
inline constexpr std::string_view kSpinPrizes = "spn";      // rupees of spin prizes credited in all
inline constexpr std::string_view kSpinReserved = "spq";    // spq/<key>: a spin whose cost is taken, not yet answered
inline constexpr std::string_view kMatchesPlayed = "gp";    // matches of the user the server has counted
inline constexpr std::string_view kMatchesCounted = "mp";   // mp/<room key>: the score a counted match earned
inline constexpr std::string_view kSpinSpent = "spu";       // the commitment the last reserved spin was drawn on
}  // namespace user_sv
namespace queue {
// sp_rq/<key>: {c: the phone's own text mixed into the draw, h: the commitment it saw}.
// Answer: s, and when s = 1: v (prize, 0 for none), sc (score after), d (the spin as
// published, seed revealed), tid (when a prize was credited).
inline constexpr std::string_view kSpin = "sp_rq";
}  // namespace queue
namespace spin_req {
inline constexpr std::string_view kClientSeed = "c";
inline constexpr std::string_view kCommitment = "h";
inline constexpr std::string_view kPrize = "v";
inline constexpr std::string_view kScoreAfter = "sc";
inline constexpr std::string_view kDraw = "d";
inline constexpr size_t kMaxClientSeed = 64;
}  // namespace spin_req
// A room node's dice commitment (SHA-256 of the seed its lists are drawn from), written
// before the first face, and the seed itself, written when the match is over.
namespace room {
inline constexpr std::string_view kDiceCommitment = "dh";
inline constexpr std::string_view kDiceSeed = "dk";
}  // namespace room
namespace srv {
inline constexpr std::string_view kSpinSeeds = "spin";  // srv/spin/<uid>: the secret seed of the next spin
}  // namespace srv
namespace conf {
inline constexpr std::string_view kSpinTables = "spin_t";  // conf/spin_t: {cost, d, p, w} for the wheel's screen
}  // namespace conf
// Spin records: attempt/<key> (written by the server), winners/<amount>/<key>.
inline constexpr std::string_view kSpinAttempts = "attempt";
inline constexpr std::string_view kSpinWinners = "winners";

// ---------------------------------------------------------------- path builders
std::string Join(std::string_view a, std::string_view b);
// The segments joined with '/': Path({kUsers, uid, user::kChips}).
std::string Path(std::initializer_list<std::string_view> segments);
std::string UserPath(std::string_view uid);
std::string UserMember(std::string_view uid, std::string_view member);
std::string QueuePath(std::string_view uid, std::string_view queue);
std::string TransactionPath(std::string_view tid);
std::string ConfPath(std::string_view key);
// cash_pb/<pool>/<fee>, the parent of a pool's counter, wait list and rooms.
std::string PoolPath(int seats, int64_t fee);
// cash_pb/<pool>/<fee>/room: the parent path of a public pool's room nodes.
std::string PublicRoomsPath(int seats, int64_t fee);
std::string PrivateRoomPath(std::string_view rid);
std::string RoomCodePath(std::string_view code);

// ---------------------------------------------------------------- return into a match
namespace play {
inline constexpr std::string_view kAllMoves = "am";  // <seat>/am/<n>: every move, by counter
}  // namespace play
// ---------------------------------------------------------------- wallet views
// Configuration and records the deposit, withdraw and history views read.
namespace wallet_conf {
inline constexpr std::string_view kAddAmounts = "add_amt";  // conf/add_amt: [rupees]
inline constexpr std::string_view kWithdrawAmounts = "wd_amt";  // conf/wd_amt: {list, min, mod, feelist}
inline constexpr std::string_view kList = "list";
inline constexpr std::string_view kMin = "min";
inline constexpr std::string_view kMod = "mod";
}  // namespace wallet_conf
namespace txn_more {
inline constexpr std::string_view kStatusOverride = "suc";  // replaces s in the history
inline constexpr std::string_view kSupportRefunded = "c_s";
inline constexpr std::string_view kOrder = "rzp_oid";
inline constexpr std::string_view kPayment = "rzp_pid";
}  // namespace txn_more
// q/<key>: a support query {q, uid, p, n, t}.
namespace support_query {
inline constexpr std::string_view kText = "q";
inline constexpr std::string_view kUser = "uid";
inline constexpr std::string_view kPhone = "p";
inline constexpr std::string_view kName = "n";
inline constexpr std::string_view kTime = "t";
}  // namespace support_query
// ---------------------------------------------------------------- support, person-to-person chats, notifications
// qv3/<uid>/<key>: a user's support thread (ChatObject records with customText);
// qv3/list/c/<uid> = {n, ts}: the latest support chats, qv3/list/up: changed with it.
inline constexpr std::string_view kSupportThreads = "qv3";
namespace support {
inline constexpr std::string_view kList = "list";     // qv3/list (not a user's thread)
inline constexpr std::string_view kChats = "c";       // qv3/list/c/<uid>
inline constexpr std::string_view kChanged = "up";    // qv3/list/up
inline constexpr std::string_view kName = "n";
inline constexpr std::string_view kTime = "ts";
}  // namespace support
// p2pc/<chat id>: one person-to-person chat, made by the server functions: m/<key> its
// messages, u/<uid> = true for each of its two users.
inline constexpr std::string_view kPeerChatNodes = "p2pc";
namespace peer_chat {
inline constexpr std::string_view kMessages = "m";
inline constexpr std::string_view kMembers = "u";
}  // namespace peer_chat
// cash_users/<uid>/p2p/list/<peerUid>: the user's entry of a chat (P2PChatInfoObj).
namespace peer_chats {
inline constexpr std::string_view kList = "list";
}  // namespace peer_chats
namespace peer_entry {
inline constexpr std::string_view kTime = "ts";      // last message
inline constexpr std::string_view kRead = "r_ts";    // the user last left the chat
inline constexpr std::string_view kName = "n";       // the other user's name
inline constexpr std::string_view kMobile = "m";     // the other user's masked number
inline constexpr std::string_view kChat = "cid";     // path of the chat's message list
inline constexpr std::string_view kText = "txt";     // last message's text
inline constexpr std::string_view kUid = "uid";      // the other user (the entry's key)
}  // namespace peer_entry
// ntf/<uid>/<key>: copies of other users' table offers for the user's lobby banner.
inline constexpr std::string_view kNotifications = "ntf";
// srv/adm/<uid> = true: the support team (may read and answer every support thread).
inline constexpr std::string_view kAdmins = "srv/adm";
// srv/ntf/<uid>: users who asked for their notification path (offers are copied to them).
inline constexpr std::string_view kNotificationSubscribers = "srv/ntf";
// memeStore: the meme catalogue the match screen shows (t_meme: meme records, t_cat:
// category records; each a list or a map of records of strings).
inline constexpr std::string_view kMemeStore = "memeStore";
namespace meme_store {
inline constexpr std::string_view kMemes = "t_meme";
inline constexpr std::string_view kCategories = "t_cat";
}  // namespace meme_store
// Below a seat node: the meme signal {id, t}.
namespace meme_signal {
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kToggle = "t";
}  // namespace meme_signal
// A chat record of a match: game_play/c/<key> = {m, c}.
namespace match_chat {
inline constexpr std::string_view kText = "m";
inline constexpr std::string_view kColour = "c";
}  // namespace match_chat
// cash_users/<uid>/p2p/list/<peer>
std::string PeerEntryPath(std::string_view uid, std::string_view peer);
// p2pc/<chat id>/m
std::string PeerChatMessagesPath(std::string_view chat_id);
// qv3/<uid>
std::string SupportThreadPath(std::string_view uid);
// ntf/<uid>
std::string NotificationPath(std::string_view uid);

}  // namespace kv::schema
