#pragma once
// Message numbers, event codes, command codes and timer ids of the whole program. Hosts and
// watchers outside the program use the same numbers.
#include <cstdint>

namespace telq::msg {

inline constexpr std::uint32_t WM_TIMER = 0x0113;
inline constexpr std::uint32_t WM_APP = 0x8000;

inline constexpr std::uint32_t WM_DEVICE_NOTIFY = 0x800A;          // device library -> UI thread
inline constexpr std::uint32_t WM_DEVICE_EVENT = 0x800B;           // hook -> hook owner, sent
inline constexpr std::uint32_t WM_RECORDER_EVENT = WM_APP + 100;   // 0x8064
inline constexpr std::uint32_t WM_PLAY_NOTICE = WM_APP + 101;      // 0x8065
inline constexpr std::uint32_t WM_TRAY_NOTIFY = WM_APP + 150;      // 0x8096
inline constexpr std::uint32_t WM_RECORDER_COMMAND = WM_APP + 200; // 0x80C8

// Second parameter of WM_DEVICE_NOTIFY.
inline constexpr std::intptr_t DEVICE_REMOVED = 1;
inline constexpr std::intptr_t DEVICE_VOICE = 2;
inline constexpr std::intptr_t DEVICE_NO_VOICE = 3;

// Event codes of WM_RECORDER_EVENT.
inline constexpr std::intptr_t EVT_DEVICE_REMOVED = 33015;
inline constexpr std::intptr_t EVT_VOICE_ON = 33016;
inline constexpr std::intptr_t EVT_VOICE_OFF = 33017;
inline constexpr std::intptr_t CMD_PlayerFinishedCMD = 33019;
// The delivery thread has outcomes to collect (a save folder on a share).
inline constexpr std::intptr_t EVT_DELIVERY = 33030;
// The status record's writer has outcomes to collect (a record that could not be written, or
// can be again).
inline constexpr std::intptr_t EVT_STATUS_RECORD = 33031;
// The ledger's writers have outcomes to collect (a ledger that cannot be opened or written, a
// copy into the save folder that failed, or works again).
inline constexpr std::intptr_t EVT_LEDGER = 33032;

// WM_PLAY_NOTICE parameters.
inline constexpr std::intptr_t PLAY_NOTICE_FIRST = 99;
inline constexpr std::intptr_t CMD_PlayerMesCMD = 33018;

// Command codes of WM_RECORDER_COMMAND.
inline constexpr std::intptr_t CMD_TELQ_RecStartCMD = 33009;
inline constexpr std::intptr_t CMD_TELQ_RecStopCMD = 33010;
inline constexpr std::intptr_t CMD_TELQ_StopCMD = 33013;
// Ours, sent by a host: the answer is the exchange tones on the line (core/LineTone.h).
inline constexpr std::intptr_t CMD_TELQ_LineToneCMD = 33040;
// Ours, sent by a host: the answer is the recording time in whole minutes that the work folder
// and a local save folder still take, -1 when they cannot be measured.
inline constexpr std::intptr_t CMD_TELQ_FreeSpaceCMD = 33041;
// Ours, sent by a host: the answer is the seconds since the recorder last wrote its status record
// into the save folder, -1 when it has written none since it started.
inline constexpr std::intptr_t CMD_TELQ_StatusWrittenCMD = 33042;
// Ours, sent by a host: the answer is why the last status record could not be written, an errno
// value, or 0 when it was (or none has been tried yet).
inline constexpr std::intptr_t CMD_TELQ_StatusErrorCMD = 33043;

// Timer ids of the main window.
inline constexpr int ID_TIMER_SILENCE = 50000;
inline constexpr int ID_TIMER_AUTOSTART = 50001;
inline constexpr int ID_TIMER_MAXTIME = 50005;
inline constexpr int ID_TIMER_TESTREC = 50006;
inline constexpr int ID_TIMER_DISKSPACE = 50011; // the disk-space guard's look
inline constexpr int ID_TIMER_STATUS = 50012;    // the status record's heartbeat
inline constexpr int ID_TIMER_LINETONE = 50013;  // the look at the line's exchange tone at rest

} // namespace telq::msg
