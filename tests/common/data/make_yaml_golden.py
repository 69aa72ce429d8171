#!/usr/bin/python3
# Writes yaml_types.json: what the reference safe loader (python3-yaml) makes
# of yaml_types.yaml, as compact JSON (NaN/Infinity allowed).
# Run once with /usr/bin/python3 from this folder; the output is committed.
import json
import yaml

with open("yaml_types.yaml", encoding="utf-8") as f:
    tree = yaml.safe_load(f)
with open("yaml_types.json", "w", encoding="utf-8", newline="") as f:
    f.write(json.dumps(tree))
