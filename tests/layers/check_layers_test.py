#!/usr/bin/env python3
"""The include checker on fixture trees: one whose includes point down, and ones that break the
layers in each way the checker knows."""
import importlib.util
import io
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "tools", "check-layers.py")

spec = importlib.util.spec_from_file_location("check_layers", CHECKER)
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)


def run(tree):
    out = io.StringIO()
    status = check_layers.check(os.path.join(HERE, "fixtures", tree), out=out)
    return status, out.getvalue()


class CheckLayersTest(unittest.TestCase):
    def test_includes_pointing_down_pass_and_the_graph_is_printed(self):
        status, out = run("right")
        self.assertEqual(status, 0, out)
        self.assertIn("VFS -> Persistence: 1", out)
        self.assertIn("Persistence -> Base: 1", out)
        self.assertIn("Base -> Platform: 1", out)
        self.assertNotIn("error", out)

    def test_a_record_including_the_drive_fails(self):
        status, out = run("upward")
        self.assertEqual(status, 1)
        self.assertIn('CoreLib/Persistence/DBNode.cpp: upward include of "CoreLib/VFS/VFS.h" '
                      "(Persistence -> VFS)", out)
        self.assertIn("cycle: CoreLib/Persistence, CoreLib/VFS", out)

    def test_folders_of_one_layer_including_each_other_fail(self):
        status, out = run("cycle")
        self.assertEqual(status, 1)
        self.assertIn("cycle: CoreLib/DataProvider, CoreLib/Filter", out)
        self.assertNotIn("upward", out)

    def test_a_standalone_program_and_a_file_outside_every_layer_fail(self):
        status, out = run("standalone")
        self.assertEqual(status, 1)
        self.assertIn("Uninstaller/main.cpp: includes \"CoreLib/Base/Version.h\" of Base, "
                      "but Uninstaller stands alone", out)
        self.assertIn("Stray/Stray.cpp: lies in no layer's folder", out)

    def test_every_folder_of_the_table_is_in_the_tree_and_the_subsystems_sit_above_the_drive(self):
        src = os.path.join(HERE, "..", "..", "src")
        for name, folders in check_layers.LAYERS:
            for folder in folders:
                self.assertTrue(os.path.isdir(os.path.join(src, folder)), f"{name}: {folder}")
        names = [name for name, _ in check_layers.LAYERS]
        for name in ("Timeline", "Sync", "Conflicts", "Finder", "Reindex", "Update"):
            self.assertLess(names.index("VFS"), names.index(name))
            self.assertLess(names.index(name), names.index("App"))
        self.assertEqual(check_layers.STANDALONE, {"QuickLook", "Uninstaller"})


if __name__ == "__main__":
    unittest.main()
