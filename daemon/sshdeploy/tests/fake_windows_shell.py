#!/usr/bin/python3
# A stand-in for the login shell of a Windows OpenSSH server, run by sshd's ForceCommand: cmd.exe or
# Windows PowerShell (or PowerShell 7) as the deploy engine meets them. Arguments: the mode ("cmd",
# "powershell" or "pwsh7") and a file into which every typed line and script line is recorded.
import base64
import os
import sys
import termios
import tty

mode, record_path = sys.argv[1], sys.argv[2]
record = open(record_path, "ab", buffering=0)


def note(kind, data):
    record.write(kind.encode() + b" " + base64.b64encode(data) + b"\n")


def out(text):
    os.write(1, text.encode("utf-8"))


def read_line():
    line = b""
    while True:
        c = os.read(0, 1)
        if not c:
            return None if not line else line
        line += c
        if line.endswith(b"\n"):
            return line


if os.environ.get("SSH_ORIGINAL_COMMAND"):
    # A remote command: there is no /bin/sh here.
    if mode == "cmd":
        os.write(2, b"The system cannot find the path specified.\r\n")
    else:
        os.write(2, b"/bin/sh : The term '/bin/sh' is not recognized\r\n"
                    b"    + CategoryInfo          : ObjectNotFound: (/bin/sh:String) [], CommandNotFoundException\r\n")
    while os.read(0, 4096):
        pass
    sys.exit(1)

if os.isatty(0):
    # Input typed before this point went through the terminal's cooked mode; what follows arrives as sent.
    tty.setraw(0, termios.TCSANOW)
if mode == "pwsh7":
    out("PowerShell 7.4.1\r\n")
out("PS C:\\Users\\test> " if mode != "cmd" else "C:\\Users\\test>")

while True:
    typed = read_line()
    if typed is None:
        sys.exit(0)
    text = typed.decode("utf-8")
    if not text.strip():
        continue
    note("typed", typed)
    if " & exit" in text and mode != "cmd":
        out("At line:1 char:120\r\n+ ... \r\n    + CategoryInfo          : ParserError: (:) [], ParentContainsErrorRecordException\r\n"
            "    + FullyQualifiedErrorId : AmpersandNotAllowed\r\n \r\nPS C:\\Users\\test> ")
        continue
    if mode == "pwsh7":
        sys.exit(0)
    encoded = text.split("-EncodedCommand ", 1)[1].split()[0].strip('"').rstrip(";")
    note("oneliner", base64.b64decode(encoded))
    break

# The PowerShell bootstrap: its state line, then the script up to the end line.
out("\r\n~STATE: in bootstrap\r\n")
while True:
    line = read_line()
    if line is None:
        sys.exit(0)
    note("script", line)
    if line.rstrip(b"\r\n").lower() == b"~end bootstrap":
        break
out("~STATE: executing deploy script\r\n~RESULT: {\"windows\": true}\r\n")
while os.read(0, 4096):
    pass
