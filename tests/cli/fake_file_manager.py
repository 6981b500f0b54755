# A stand-in for the desktop's file manager, for the report helper's tests: owns
# org.freedesktop.FileManager1 on the bus at the given address and appends each ShowItems call to
# a record file as one JSON line. Prints "ready" once the name is owned.
#
#   python3 fake_file_manager.py BUS_ADDRESS RECORD_FILE
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.record = record

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(self.record, "a") as f:
            f.write(json.dumps({"uris": [str(u) for u in uris],
                                "startup_id": str(startup_id)}) + "\n")


def main():
    address, record = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    manager = FileManager(bus, record)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    main()
