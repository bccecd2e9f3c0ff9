"""Writes a platform fixture for the reload benchmarks: the repository's fixture with the default
project's tables replaced by generated ones.

    python3 bench/reload/fixture.py OUT GROUP=TABLESxDEVICES [GROUP=TABLESxDEVICES ...]

Each group gets TABLES tables ("<group>-t<i>") of DEVICES devices ("<group>-t<i>-d<j>") whose
device configuration names driver "modbus" and the group."""

import json
import sys


def table(group, t, devices):
    return {"id": f"{group}-t{t}", "title": f"table {t}",
            "device": {"driver": "modbus", "groupId": group, "settings": {"interval": 5},
                       "tags": [{"id": "v", "name": "v", "dataType": "float"}]},
            "devices": [{"id": f"{group}-t{t}-d{d}", "name": f"device {d}", "disable": False,
                         "off": False, "device": {"settings": {"slave": d}}}
                        for d in range(devices)]}


def main():
    out, specs = sys.argv[1], sys.argv[2:]
    base = json.load(open("configs/platform-fixture.json"))
    tables = []
    for spec in specs:
        group, size = spec.split("=", 1)
        count, devices = (int(part) for part in size.split("x", 1))
        tables += [table(group, t, devices) for t in range(count)]
    base["projects"]["default"]["tables"] = tables
    with open(out, "w") as f:
        json.dump(base, f)


if __name__ == "__main__":
    main()
