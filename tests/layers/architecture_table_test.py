#!/usr/bin/env python3
"""The layer table of docs/ARCHITECTURE.md says what src/layers.txt says: the same layers in the
same order, each with the same folders."""
import importlib.util
import os
import re
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")

spec = importlib.util.spec_from_file_location("check_layers", os.path.join(ROOT, "tools", "check-layers.py"))
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)


def document_rows(text):
    """(layer, [folders]) of the table whose header begins "| layer | folders |"."""
    rows, inside = [], False
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not inside:
            inside = line.startswith("|") and cells[:2] == ["layer", "folders"]
            continue
        if not line.startswith("|"):
            break
        if set(cells[0]) <= set("-: "):
            continue
        rows.append((cells[0].strip("*` "), re.findall(r"`src/([^`]+?)/?`", cells[1])))
    return rows


class ArchitectureTableTest(unittest.TestCase):
    maxDiff = None

    def test_the_document_names_the_layers_of_the_table_in_its_order_with_their_folders(self):
        with open(os.path.join(ROOT, "docs", "ARCHITECTURE.md"), encoding="utf-8") as file:
            rows = document_rows(file.read())
        self.assertTrue(rows, "docs/ARCHITECTURE.md has no table headed '| layer | folders |'")
        self.assertEqual(rows, [(name, folders) for name, folders in check_layers.LAYERS])

    def test_a_stale_or_missing_row_is_found(self):
        table = "| layer | folders | owns |\n|---|---|---|\n"
        rows = [(name, folders) for name, folders in check_layers.LAYERS]
        text = table + "".join(f"| {name} | {', '.join(f'`src/{f}`' for f in folders)} | x |\n"
                               for name, folders in rows)
        self.assertEqual(document_rows(text), rows)
        stale = text.replace("`src/CoreLib/Conflicts`", "`src/CoreLib/VFS/Conflict`")
        self.assertNotEqual(document_rows(stale), rows)
        missing = "\n".join(line for line in text.splitlines() if not line.startswith("| Finder "))
        self.assertNotEqual(document_rows(missing), rows)


if __name__ == "__main__":
    unittest.main()
