"""An archive folder as recorders leave it: stereo WAVs named as the recorder names them, each with
its call record beside it (far party on the left channel, near on the right, voice segments of
each party)."""

import datetime
import hashlib
import json
import math
import os
import struct
from dataclasses import dataclass, field

RATE = 8000


@dataclass
class Call:
    start: datetime.datetime  # local time, aware
    extension: str
    pc: str
    seconds: int = 30
    memo: str = ""
    serial: str = "12345"
    far: list = field(default_factory=list)  # [[start_ms, end_ms], ...]
    near: list = field(default_factory=list)
    protected: bool = False

    @property
    def name(self):
        stamp = self.start.strftime("%Y%m%d%H%M%S")
        return (f"{self.serial}-{stamp}_{stamp}_{self.serial}_{self.extension}"
                f"__STEREO_{self.memo}.wav")


def record_name(wav_name):
    return wav_name[:-4] + ".json"


def read_record(folder, wav_name):
    with open(os.path.join(folder, record_name(wav_name)), encoding="utf-8") as f:
        return json.load(f)


BLOCK_MS = 100  # segments begin and end on these; both tones fill a block with whole periods


def _block(far, near):
    frames = bytearray()
    for i in range(RATE * BLOCK_MS // 1000):
        left = int(12000 * math.sin(2 * math.pi * 440 * i / RATE)) if far else 0
        right = int(9000 * math.sin(2 * math.pi * 660 * i / RATE)) if near else 0
        frames += struct.pack("<hh", left, right)
    return bytes(frames)


_BLOCKS = {(far, near): _block(far, near) for far in (False, True) for near in (False, True)}


def _inside(ms, segments):
    return any(a <= ms < b for a, b in segments)


def wav_bytes(call):
    frames = b"".join(_BLOCKS[(_inside(ms, call.far), _inside(ms, call.near))]
                      for ms in range(0, call.seconds * 1000, BLOCK_MS))
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(frames), b"WAVE", b"fmt ", 16,
                         1, 2, RATE, RATE * 4, 4, 16, b"data", len(frames))
    return header + frames


def write_call(folder, call):
    """Writes the WAV and its record; returns the WAV's path."""
    data = wav_bytes(call)
    path = os.path.join(folder, call.name)
    with open(path, "wb") as f:
        f.write(data)
    talk = lambda segments: sum(b - a for a, b in segments)
    record = {
        "schema": 1,
        "file": call.name,
        "start": call.start.isoformat(timespec="milliseconds"),
        "end": (call.start + datetime.timedelta(seconds=call.seconds)).isoformat(timespec="milliseconds"),
        "duration_ms": call.seconds * 1000,
        "started_by": "voice",
        "ended_by": "silence",
        "mode": 0,
        "extension": call.extension,
        "serial": call.serial,
        "device": "Microphone (TEL-Q Audio)",
        "pc": call.pc,
        "memo": call.memo,
        "pre_roll_ms": 500,
        "cut_ms": 0,
        "segments": {"far": call.far, "near": call.near},
        "talk_ms": {"far": talk(call.far), "near": talk(call.near)},
        "bytes": len(data),
        "sha256": hashlib.sha256(data).hexdigest(),
        "recorder": "1.2",
        "protected": call.protected,
    }
    with open(os.path.join(folder, record_name(call.name)), "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False)
    return path


def office_calls(tz):
    """Calls of extensions 201 (PC desk-1) and 202 (PC desk-2) on two days, with and without memos.
    No start time holds the digits 201 in a row, so a search for 201 finds extension 201 alone."""
    day = lambda d, h, m, s: datetime.datetime(2026, 12, d, h, m, s, tzinfo=tz)
    talk = dict(far=[[0, 6000], [14000, 22000]], near=[[6500, 13500], [22500, 29000]])
    calls = [
        Call(day(14, 9, 15, 3), "201", "desk-1", memo="田中様", **talk),
        Call(day(14, 10, 42, 37), "202", "desk-2", **talk),
        Call(day(14, 11, 5, 48), "201", "desk-1", **talk),
        Call(day(14, 13, 27, 9), "202", "desk-2", memo="見積", **talk),
        Call(day(14, 14, 33, 56), "201", "desk-1", seconds=40, **talk),
        Call(day(15, 8, 48, 24), "202", "desk-2", **talk),
        Call(day(15, 9, 36, 45), "201", "desk-1", memo="佐藤商事", **talk),
    ]
    for c in calls:
        assert "201" not in c.start.strftime("%Y%m%d%H%M%S"), c.name
    return calls


def write_status(folder, pc, when, **fields):
    """Writes the status record of the recorder `pc` into the archive folder as the recorder does
    (docs/status-record.md): whole, through a hidden name and a rename, with the file time `when`
    (an aware datetime), the record's own time the same unless `fields` say otherwise. Fields not
    given are those of a recorder at rest with its adapter."""
    records = os.path.join(folder, ".telq", "recorders")
    os.makedirs(records, exist_ok=True)
    stamp = lambda t: t.isoformat(timespec="milliseconds")
    record = {
        "schema": 1,
        "pc": pc,
        "serial": "12345",
        "extension": "201",
        "device": "Microphone (TEL-Q Audio)",
        "version": "1.2",
        "started": stamp(when - datetime.timedelta(hours=1)),
        "time": stamp(when),
        "seq": 60,
        "heartbeat_sec": 60,
        "running": True,
        "rec_state": 0,
        "mode": 0,
        "adapter": True,
        "sound_server": "PulseAudio",
        "last_voice": {"far": "", "near": ""},
        "today": {"date": when.strftime("%Y-%m-%d"), "calls": 0, "talk_ms": {"far": 0, "near": 0}},
        "last_call": {"name": "", "time": ""},
        "outbox": {"count": 0, "bytes": 0, "oldest": ""},
        "disk": {"work_free_bytes": 120_000_000_000, "save_free_bytes": -1, "level": "enough",
                 "minutes_left": -1},
        "last_save_failed": False,
        "last_error": {"text": "", "time": ""},
    }
    for key, value in fields.items():
        if isinstance(value, dict) and isinstance(record.get(key), dict):
            record[key] = {**record[key], **value}
        else:
            record[key] = value
    path = os.path.join(records, pc + ".json")
    hidden = os.path.join(records, "." + pc + ".json.tmp")
    with open(hidden, "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False, indent=2)
    os.utime(hidden, (when.timestamp(), when.timestamp()))
    os.replace(hidden, path)
    return path
