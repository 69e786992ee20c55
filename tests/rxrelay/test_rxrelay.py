"""rxrelay-sim against scenarios: its standard output, byte for byte.

Each test writes a scenario for the simulated transceiver, runs the gateway
until the scenario's end time and compares everything it printed with the
expected transcript. The time zone and the wall clock's start are fixed, so the
"^t" lines are exact too: 1700000000 is 2023-11-14T22:13:20Z, and in the test
zone (two hours east of UTC) the date is already the 15th.
"""
import json
import os
import subprocess

import pytest

WALL_START = 1700000000
TZ = "EET-2"

DETECT = {
    "sx1276": ["SX1276 detected, starting.", "SX1276 LF/HF calibration", "..."],
    "sx1272": ["SX1272 detected, starting.", "..."],
}
MODE1 = ["^$LoRa mode 1", "^$Setting mode: state 0"]
CH10 = "^$Channel CH_10_868: state 0"
POWER_TO_ADDR = [
    "^$Use PA_BOOST amplifier line",
    "^$Set LoRa power dBm to 14",
    "^$Power: state 0",
    "^$Get Preamble Length: state 0",
    "^$Preamble Length: 8",
    "^$LoRa addr 1: state 0",
]
READY = "^$SX1272/76 configured as LR-BS. Waiting RF input for transparent RF-serial bridge"
STATUS = "^$Low-level gw status ON"
SYNC_34 = ["^$Set sync word to 0x34", "^$LoRa sync word: state 0"]


def configuration(modem=MODE1, freq=CH10, flags=()):
    """The lines of one radio configuration, from the modem to "configured"."""
    return [*modem, freq, *POWER_TO_ADDR, *flags, READY]


def start(chip="sx1276", config=None, default_sw="0x12", sync=()):
    """Everything up to and including the first status line."""
    return [
        *DETECT[chip],
        "^$**********Power ON: state 0",
        *(configuration() if config is None else config),
        f"^$Default sync word: {default_sw}",
        *sync,
        STATUS,
    ]


def text(lines):
    return "".join(line + "\n" for line in lines).encode()


def block(head, stamp, payload, radio="125,5,12,865199"):
    """A frame block. head is (dst, type, src, seq, len, snr, rssi)."""
    dst, typ, src, seq, length, snr, rssi = head
    bw, cr, sf, _ = radio.split(",")
    return text([
        f"--- rxlora. dst={dst} type=0x{typ:02X} src={src} seq={seq} len={length} SNR={snr}"
        f" RSSIpkt={rssi} BW={bw} CR=4/{cr} SF={sf}",
        f"^p{dst},{typ},{src},{seq},{length},{snr},{rssi}",
        f"^r{radio}",
        f"^t2023-11-15T{stamp}",
    ]) + b"\xff\xfe" + payload + b"\n"


def run(prog, tmp_path, events=(), args=(), chip="sx1276", end_ms=20000, tx_log=None, timeout=120):
    scenario = {"chip": chip, "end_ms": end_ms, "wall_start": WALL_START, "events": list(events)}
    path = tmp_path / "scenario.json"
    path.write_text(json.dumps(scenario))
    env = dict(os.environ, RXRELAY_SIM=str(path), TZ=TZ)
    env.pop("RXRELAY_SIM_TX", None)
    if tx_log is not None:
        env["RXRELAY_SIM_TX"] = str(tx_log)
    p = subprocess.run([prog, *args], env=env, capture_output=True, timeout=timeout)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    return p.stdout


def frame(at_ms, **fields):
    return {"at_ms": at_ms, "frame": {"dst": 1, "type": 16, "src": 8, "seq": 1, "snr": 7, "rssi": -50, **fields}}


def case(args, air, lines, radio, stamp="00:13:28.834", raw=False, chip="sx1276"):
    return dict(args=args, air=air, lines=lines, radio=radio, stamp=stamp, raw=raw, chip=chip)


MODE11 = [
    "^$LoRa mode 11",
    "** Using sync word of 0x34",
    "^$Setting mode: state 0",
    "^$Configuring for LoRaWAN",
    "^$Set frequency to 868.1MHz: state 0",
    *POWER_TO_ADDR,
    "^$Raw format, not assuming any header in reception",
    READY,
]

# Each option case receives one frame "hi" at 8 s, sent with the settings the
# case should have programmed: the simulated chip only hears a frame whose
# spreading factor, bandwidth, sync word and carrier match. Its block then shows
# what the driver reports after the configuration.
OPTION_CASES = {
    "no options": case([], {}, start(), "125,5,12,865199"),
    "no options, SX1272": case([], {}, start("sx1272"), "125,5,12,865199", chip="sx1272"),
    "--ch 3 is channel 4": case(
        ["--ch", "3"], {"freq_mhz": 863.2},
        start(config=configuration(freq="^$Channel CH_04_868: state 0")), "125,5,12,863199"),
    "--ch 19 is channel 4": case(
        ["--ch", "19"], {"freq_mhz": 863.2},
        start(config=configuration(freq="^$Channel CH_04_868: state 0")), "125,5,12,863199"),
    "--ch 18": case(
        ["--ch", "18"], {"freq_mhz": 868.1},
        start(config=configuration(freq="^$Channel CH_18_868: state 0")), "125,5,12,868099"),
    "--freq 868.1": case(
        ["--freq", "868.1"], {"freq_mhz": 868.1},
        start(config=configuration(freq="^$Frequency 868.100000: state 0")), "125,5,12,868100"),
    "--ch after --freq decides": case(
        ["--freq", "868.1", "--ch", "3"], {"freq_mhz": 863.2},
        start(config=configuration(freq="^$Channel CH_04_868: state 0")), "125,5,12,863199"),
    "--freq after --ch decides": case(
        ["-h", "12", "-g", "868.1"], {"freq_mhz": 868.1},
        start(config=configuration(freq="^$Frequency 868.100000: state 0")), "125,5,12,868100"),
    "--sw 34": case(["--sw", "34"], {"sync_word": 0x34}, start(sync=SYNC_34), "125,5,12,865199"),
    "--sw 12 programs nothing": case(["--sw", "12"], {"sync_word": 0x12}, start(), "125,5,12,865199"),
    "--mode 11": case(
        ["--mode", "11"], {"freq_mhz": 868.1, "sync_word": 0x34},
        start(config=MODE11, default_sw="0x34", sync=SYNC_34), "125,5,12,868100", raw=True),
    "--bw 250 --cr 5 --sf 12": case(
        ["--bw", "250", "--cr", "5", "--sf", "12"], {"bw": 250, "sf": 12},
        start(config=configuration(
            modem=["^$LoRa CR 5: state 0", "^$LoRa SF 12: state 0", "^$LoRa BW 250: state 0"])),
        "250,5,12,865199", stamp="00:13:28.420"),
    "--sf 9 alone runs at 500 kHz": case(
        ["--sf", "9"], {"bw": 500, "sf": 9},
        start(config=configuration(
            modem=["^$LoRa CR 0: state 1", "^$LoRa SF 9: state 0", "^$LoRa BW 0: state 0"])),
        "500,5,9,865199", stamp="00:13:28.037"),
    "short options, flags, an unknown option, --bw 300": case(
        ["-b", "-f", "-j", "--bogus", "-c", "300", "-d", "6", "-e", "7"], {"bw": 500, "sf": 7},
        start(config=configuration(
            modem=["^$LoRa CR 6: state 0", "^$LoRa SF 7: state 0", "^$LoRa BW 300: state 0"],
            flags=["^$Handle AES encrypted data", "^$Raw format, not assuming any header in reception"])),
        "500,6,7,865199", stamp="00:13:28.015", raw=True),
}


@pytest.mark.parametrize("name", OPTION_CASES.keys())
def test_options_configure_the_radio(rxrelay_sim, tmp_path, name):
    c = OPTION_CASES[name]
    out = run(rxrelay_sim, tmp_path, [frame(8000, payload="hi", **c["air"])], c["args"], chip=c["chip"])
    if c["raw"]:
        # Without a header every byte is payload and the header fields read 0.
        head, payload = (0, 0, 0, 0, 6, 7, -50), bytes([1, 0x10, 8, 1]) + b"hi"
    else:
        head, payload = (1, 0x10, 8, 1, 2, 7, -50), b"hi"
    assert out == text(c["lines"]) + block(head, c["stamp"], payload, c["radio"])


LONG_CMD = "/@" + "".join(chr(ord("a") + i % 26) for i in range(118))
ACK_SENT = [
    "## ACK set and written in FIFO ##",
    "## ACK to send:",
    "Destination: 8",
    "Source: 1",
    "ACK number: 12",
    "ACK length: 2",
    "ACK payload: 0",
    "ACK SNR last rcv pkt: 10",
    " ##",
    "",
    "--> CS1",
    "--> CAD 214",
    "OK1",
    "--> RSSI -110",
]

# What a gateway on an SX1272 prints after its start, frame by frame. (The
# SX1272's register steps give exactly the -60 dBm of the hello frame.)
FRAME_CASES = {
    "hello from node 8": (
        [], [frame(8000, seq=3, payload="hello", rssi=-60)],
        block((1, 0x10, 8, 3, 5, 7, -60), "00:13:28.998", b"hello"),
        [],
    ),
    "--hex": (
        ["--hex"], [frame(8000, payload_hex="01ab")],
        block((1, 0x10, 8, 1, 2, 7, -50), "00:13:28.834", b"01 AB "),
        [],
    ),
    "acknowledgement requested": (
        [], [frame(8000, type=0x18, seq=12, payload_hex="01ab", snr_reg=40, rssi_reg=91)],
        text(ACK_SENT) + text(["^$ACK requested by 8"])
        + block((1, 0x18, 8, 12, 2, 10, -41), "00:13:30.649", b"\x01\xab"),
        # The acknowledgement on the air: to 8, from 1, number 12, status 0, SNR register 40.
        ["0820010c020028"],
    ),
    "locked command, then an empty payload": (
        [], [frame(8000, payload="/@M3#"), frame(20000, seq=2, payload="")],
        block((1, 0x10, 8, 1, 5, 7, -50), "00:13:28.998", b"/@M3#")
        + text(["^$Parsing command", "^$/@M3#", "^$Remote config locked", "Unrecognized cmd"])
        # The mode did not change; the empty payload is no command.
        + block((1, 0x10, 8, 2, 0, 7, -50), "00:13:40.834", b""),
        [],
    ),
    "U command": (
        [], [frame(8000, payload="/@U")],
        block((1, 0x10, 8, 1, 3, 7, -50), "00:13:28.834", b"/@U")
        + text(["^$Parsing command", "^$/@U", "Unrecognized cmd"]),
        [],
    ),
    "command payload longer than the command buffer": (
        [], [frame(8000, payload=LONG_CMD)],
        block((1, 0x10, 8, 1, 120, 7, -50), "00:13:32.768", LONG_CMD.encode())
        + text(["^$Parsing command", "^$" + LONG_CMD[:99], "^$Remote config locked", "Unrecognized cmd"]),
        [],
    ),
    "another node's frame and a corrupt frame": (
        [], [frame(8000, dst=5, payload="not ours"), frame(20000, payload="bad", crc_error=True)],
        text(["^$Receive error 4"]),
        [],
    ),
}


@pytest.mark.parametrize("name", FRAME_CASES.keys())
def test_received_frames(rxrelay_sim, tmp_path, name):
    args, events, want, sent = FRAME_CASES[name]
    tx_log = tmp_path / "tx.jsonl"
    out = run(rxrelay_sim, tmp_path, events, args, chip="sx1272", end_ms=30000, tx_log=tx_log)
    assert out == text(start("sx1272")) + want
    log = tx_log.read_text().splitlines() if tx_log.exists() else []
    assert [json.loads(line)["hex"] for line in log] == sent


def restarted(config, sync=()):
    """A stuck reception, the restart of the radio and the next status line."""
    return [
        "^$Receive error 2",
        "^$Resetting radio module",
        *DETECT["sx1276"],
        "^$Setting power ON: state 0",
        *config,
        *sync,
        STATUS,
    ]


# The restart applies the whole configuration again; the first one left the
# frequency of record in optFQ, so the restart reports a frequency.
FREQ_865 = "^$Frequency 865.199951: state 0"
MODE11_AGAIN = [line.replace("Set frequency to 868.1MHz", "Frequency 868.100000") for line in MODE11]

# After a restart the gateway must still hear what it heard before: the frame
# that follows the restart carries the settings of the case.
HI_BLOCK = block((1, 0x10, 8, 1, 2, 7, -50), "00:13:50.834", b"hi")
RESTART_CASES = {
    "default options": ([], {}, start(), restarted(configuration(freq=FREQ_865)), HI_BLOCK),
    "custom sync word comes back": (
        ["--sw", "34"], {"sync_word": 0x34},
        start(sync=SYNC_34), restarted(configuration(freq=FREQ_865), SYNC_34), HI_BLOCK),
    "LoRaWAN mode stays on 868.1 MHz": (
        ["--mode", "11"], {"freq_mhz": 868.1, "sync_word": 0x34},
        start(config=MODE11, default_sw="0x34", sync=SYNC_34), restarted(MODE11_AGAIN, SYNC_34),
        block((0, 0, 0, 0, 6, 7, -50), "00:13:50.834", bytes([1, 0x10, 8, 1]) + b"hi", "125,5,12,868100")),
}


@pytest.mark.parametrize("name", RESTART_CASES.keys())
def test_stuck_receiver_restarts_the_radio(rxrelay_sim, tmp_path, name):
    args, air, first, again, after = RESTART_CASES[name]
    events = [{"at_ms": 5000, "stuck": True}, frame(30000, payload="hi", **air)]
    out = run(rxrelay_sim, tmp_path, events, args, end_ms=40000)
    assert out == text(first + again) + after


# Each attempt waits 10 s when the air is quiet: the 60th attempt starts near
# 609 s, the 61st near 619 s, and only the 61st brings the next status line.
@pytest.mark.parametrize("end_ms,status_lines", [(614000, 1), (624000, 2)])
def test_status_line_every_60_attempts(rxrelay_sim, tmp_path, end_ms, status_lines):
    out = run(rxrelay_sim, tmp_path, [], [], end_ms=end_ms)
    assert out == text(start() + [STATUS] * (status_lines - 1))


def test_missing_transceiver_idles_until_the_end(rxrelay_sim, tmp_path):
    # The radio never comes up: the gateway says so and then waits instead of
    # spinning, so the simulated clock still reaches its end.
    out = run(rxrelay_sim, tmp_path, [], [], chip="none", end_ms=60000, timeout=60)
    lines = out.decode().splitlines()
    assert lines[0] == "Unrecognized transceiver."
    assert lines[-1].startswith("^$**********Power ON: state ")
    assert lines[-1] != "^$**********Power ON: state 0"
    assert not any(line.startswith("^$") for line in lines[:-1])
