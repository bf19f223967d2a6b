#!/usr/bin/python3
"""vrp --json: every command's document parsed and checked against the one
schema in docs/vrp-json.schema.json, and its values against what the
packages and the root hold.

    json_output_test.py VRP-BINARY SCHEMA-FILE
"""

import json
import os
import subprocess
import sys
import tempfile

import jsonschema


def main():
    vrp, schema_path = sys.argv[1], sys.argv[2]
    with open(schema_path) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = []

    def run(*args, status=0):
        result = subprocess.run([vrp, *args], capture_output=True)
        if result.returncode != status:
            failures.append(f"vrp {' '.join(args)}: status {result.returncode}, not {status}: {result.stderr!r}")
        return result

    def document(*args, status=0):
        out = run(*args, "--json", status=status).stdout
        try:
            doc = json.loads(out)
        except ValueError as e:
            failures.append(f"vrp {' '.join(args)} --json: not JSON ({e}): {out!r}")
            return None
        for error in validator.iter_errors(doc):
            failures.append(f"vrp {' '.join(args)} --json: {error.message} at {list(error.absolute_path)}")
        if doc.get("command") != args[0]:
            failures.append(f"vrp {args[0]} --json: command {doc.get('command')!r}")
        return doc

    def expect(what, got, wanted):
        if got != wanted:
            failures.append(f"{what}: {got!r}, not {wanted!r}")

    with tempfile.TemporaryDirectory() as work:
        tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree, "etc/mon"))
        with open(os.path.join(tree, "etc/mon/interval"), "w") as f:
            f.write("15\n")
        # A name that is not UTF-8 and one with a quote: still valid JSON.
        with open(os.path.join(tree.encode(), b"etc/odd-\xff-\"name\""), "w") as f:
            f.write("x")
        os.symlink("mon/interval", os.path.join(tree, "etc/link"))
        meta = os.path.join(work, "meta")
        with open(meta, "w") as f:
            f.write("name: mon\nversion: 1.1\ndescription: Monitoring \"agent\"\ndepends: system\n"
                    "conffiles: /etc/mon/interval\nno-downgrade-below: 1.0\n")
        package = os.path.join(work, "mon.vrp")
        run("build", tree, meta, "-o", package)
        key = os.path.join(work, "ops")
        run("keygen", "ops", "-o", key)
        signed = os.path.join(work, "signed.vrp")
        run("sign", package, "--key", key + ".sec", "-o", signed)
        missing = os.path.join(work, "missing.vrp")

        doc = document("info", package, signed)
        if doc:
            expect("info packages", len(doc["packages"]), 2)
            first = doc["packages"][0]
            expect("info name", first["name"], "mon")
            expect("info version", first["version"], "1.1")
            expect("info description", first["description"], "Monitoring \"agent\"")
            expect("info depends", first["depends"], ["system"])
            expect("info conffiles", first["conffiles"], ["/etc/mon/interval"])
            expect("info floor", first["no-downgrade-below"], "1.0")
            expect("info size", first["installed-size"], 4)
            expect("info unsigned signer", first["signer"], None)
            expect("info signer", doc["packages"][1]["signer"]["name"], "ops")

        doc = document("list", package, missing, status=1)
        if doc:
            entries = {e["path"]: e for e in doc["packages"][0]["entries"]}
            expect("list link", entries.get("/etc/link", {}).get("target"), "mon/interval")
            expect("list file", entries.get("/etc/mon/interval", {}).get("size"), 3)
            expect("list directory", entries.get("/etc/mon", {}).get("type"), "directory")
            expect("list odd name", "/etc/odd-\ufffd-\"name\"" in entries, True)
            expect("list errors", [e["what"] for e in doc["errors"]], [missing])

        doc = document("verify", signed, "--key", key + ".pub")
        if doc:
            expect("verify verified", doc["packages"][0]["verified"], True)
            expect("verify signer", doc["packages"][0]["signer"]["name"], "ops")
        doc = document("verify", package, "--key", key + ".pub", status=1)
        if doc:
            expect("verify refused", (doc["packages"], [e["error"] for e in doc["errors"]]), ([], ["not signed"]))

        root = os.path.join(work, "root")
        os.mkdir(root)
        run("install", package, "--root", root, "--force-depends")
        doc = document("installed", "--root", root)
        if doc:
            expect("installed", [(p["name"], p["version"]) for p in doc["packages"]], [("mon", "1.1")])
        doc = document("files", "mon", "--root", root)
        if doc:
            types = {e["path"]: e["type"] for e in doc["packages"][0]["entries"]}
            expect("files", (types.get("/etc"), types.get("/etc/link"), types.get("/etc/mon/interval")),
                   ("directory", "link", "file"))
        doc = document("files", "nothing", "--root", root, status=1)
        if doc:
            expect("files of nothing", (doc["packages"], len(doc["errors"])), ([], 1))

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
