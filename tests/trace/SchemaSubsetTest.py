"""The schema the tools compile (tools/timeline/proto/) is a part of Perfetto's official one
(tests/trace/perfetto/): every message and enum it keeps is there under the same full name, every
field it keeps has the official number, name, label and type (and for a message or an enum, the
same one), every enum value the official number. A field the tools write under a wrong number or
type would be read by Perfetto as another field, or not at all."""

import os
import shutil
import subprocess
import tempfile
import unittest

from google.protobuf import descriptor_pb2

SUBSET = os.environ["VEL_SUBSET_PROTO"]
OFFICIAL = os.environ["VEL_TRACE_PROTO"]
WORK = tempfile.mkdtemp(prefix="vel_schema_subset_")


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def descriptors(proto):
    """Every message and enum of the schema at proto by full name (".perfetto.protos.X.Y")."""
    out = os.path.join(WORK, os.path.basename(os.path.dirname(proto)) + "_" + os.path.basename(proto) + ".pb")
    subprocess.run(["protoc", "-I", os.path.dirname(proto), "--descriptor_set_out", out, proto], check=True)
    files = descriptor_pb2.FileDescriptorSet()
    with open(out, "rb") as handle:
        files.ParseFromString(handle.read())
    messages, enums = {}, {}

    def walk(prefix, message_types, enum_types):
        for enum in enum_types:
            enums[f"{prefix}.{enum.name}"] = enum
        for message in message_types:
            name = f"{prefix}.{message.name}"
            messages[name] = message
            walk(name, message.nested_type, message.enum_type)

    for file in files.file:
        walk("." + file.package, file.message_type, file.enum_type)
    return messages, enums


def differences(subset, official):
    """What the subset has that the official schema has otherwise, one line each."""
    (messages, enums), (official_messages, official_enums) = subset, official
    found = []
    for name, message in messages.items():
        other = official_messages.get(name)
        if other is None:
            found.append(f"message {name}: not in the official schema")
            continue
        by_number = {field.number: field for field in other.field}
        for field in message.field:
            want = by_number.get(field.number)
            if want is None:
                found.append(f"{name}.{field.name} = {field.number}: no field of that number")
                continue
            for key in ("name", "label", "type", "type_name"):
                if getattr(field, key) != getattr(want, key):
                    found.append(f"{name}.{field.name} = {field.number}: {key} {getattr(field, key)!r}, "
                                 f"officially {getattr(want, key)!r}")
    for name, enum in enums.items():
        other = official_enums.get(name)
        if other is None:
            found.append(f"enum {name}: not in the official schema")
            continue
        by_name = {value.name: value.number for value in other.value}
        for value in enum.value:
            if by_name.get(value.name) != value.number:
                found.append(f"{name}.{value.name} = {value.number}: officially {by_name.get(value.name)}")
    return found


class SchemaSubsetTest(unittest.TestCase):
    def test_every_kept_message_field_and_value_is_the_official_one(self):
        subset = descriptors(SUBSET)
        # The walk reaches the trace, its packet and a nested message, so that it compares at all.
        for name in (".perfetto.protos.Trace", ".perfetto.protos.TracePacket", ".perfetto.protos.ClockSnapshot.Clock"):
            self.assertIn(name, subset[0])
        self.assertEqual(differences(subset, descriptors(OFFICIAL)), [])

    def test_a_renumbered_retyped_or_invented_field_is_told(self):
        # A small schema beside a copy of itself with the faults the comparison must see.
        good = ("syntax = \"proto2\";\npackage perfetto.protos;\n"
                "enum Kind { KIND_A = 0; KIND_B = 1; }\n"
                "message Outer {\n  message Inner { optional uint64 at = 1; }\n"
                "  optional Inner inner = 1;\n  repeated int32 values = 2;\n  optional Kind kind = 3;\n}\n")
        faults = [
            ("a field under another number", "optional Inner inner = 1;", "optional Inner inner = 4;",
             "Outer.inner = 4: no field of that number"),
            ("a field of another type", "optional uint64 at = 1;", "optional int64 at = 1;",
             "Outer.Inner.at = 1: type"),
            ("a repeated field kept as optional", "repeated int32 values = 2;", "optional int32 values = 2;",
             "Outer.values = 2: label"),
            ("a field renamed", "optional Kind kind = 3;", "optional Kind sort = 3;", "Outer.sort = 3: name"),
            ("an enum value renumbered", "KIND_B = 1;", "KIND_B = 2;", "Kind.KIND_B = 2: officially 1"),
            ("a message the official schema lacks", "message Outer {", "message Extra {}\nmessage Outer {",
             "message .perfetto.protos.Extra: not in the official schema"),
        ]
        official = os.path.join(WORK, "official", "small.proto")
        os.makedirs(os.path.dirname(official), exist_ok=True)
        with open(official, "w") as handle:
            handle.write(good)
        official_descriptors = descriptors(official)
        self.assertEqual(differences(official_descriptors, official_descriptors), [])
        for name, old, new, expected in faults:
            with self.subTest(name):
                self.assertIn(old, good)
                subset = os.path.join(WORK, name.replace(" ", "_"), "small.proto")
                os.makedirs(os.path.dirname(subset), exist_ok=True)
                with open(subset, "w") as handle:
                    handle.write(good.replace(old, new, 1))
                found = differences(descriptors(subset), official_descriptors)
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])


if __name__ == "__main__":
    unittest.main()
