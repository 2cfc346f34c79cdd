"""The binary's floor check (tools/check-symbols) on readelf output made up for each case: what
passes, and what it names."""

from tests.python import support

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import unittest


def load_checker():
    path = os.path.join(support.REPO, "tools", "check-symbols")
    loader = importlib.machinery.SourceFileLoader("check_symbols", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("check_symbols", loader))
    loader.exec_module(module)
    return module


checker = load_checker()

HEADER = """
Symbol table '.dynsym' contains 4 entries:
   Num:    Value          Size Type    Bind   Vis      Ndx Name
     0: 0000000000000000     0 NOTYPE  LOCAL  DEFAULT  UND 
"""
ENTRY = "    12: 0000000000008af0    12 FUNC    GLOBAL DEFAULT   12 PyInit_agent\n"
DYNAMIC = """
Dynamic section at offset 0x19d58 contains 27 entries:
  Tag        Type                         Name/Value
 0x0000000000000001 (NEEDED)             Shared library: [libstdc++.so.6]
 0x0000000000000001 (NEEDED)             Shared library: [libc.so.6]
 0x000000000000000e (SONAME)             Library soname: [agent.abi3.so]
"""


def undefined(name, bind="GLOBAL"):
    return "     3: 0000000000000000     0 FUNC    %-6s DEFAULT  UND %s\n" % (bind, name)


def defined(name, bind="GLOBAL"):
    return "   149: 00000000000146b0   826 FUNC    %-6s DEFAULT   12 %s\n" % (bind, name)


# One symbol line each, and the offence it is named by (None: within the floor).
SYMBOLS = [
    (undefined("memcpy@GLIBC_2.14 (7)"), None),
    (undefined("__isoc99_sscanf@GLIBC_2.7 (5)"), None),  # 2.7 is older than 2.17, though "2.7" > "2.17"
    (undefined("memcpy@GLIBC_2.17"), None),
    (undefined("stat@GLIBC_2.33 (8)"), "stat@GLIBC_2.33: version newer than GLIBC_2.17"),
    (undefined("x@GLIBC_2.18"), "x@GLIBC_2.18: version newer than GLIBC_2.17"),
    (undefined("_ZNSs7_M_copyEPcPKcm@GLIBCXX_3.4.5 (3)"), None),
    (undefined("_ZNSsC1EOSs@GLIBCXX_3.4.14"), None),
    (undefined("x@GLIBCXX_3.4.19"), None),
    (undefined("_ZSt24__throw_out_of_range_fmtPKcz@GLIBCXX_3.4.20 (10)"),
     "_ZSt24__throw_out_of_range_fmtPKcz@GLIBCXX_3.4.20: version newer than GLIBCXX_3.4.19"),
    (undefined("__cxa_thread_atexit@CXXABI_1.3.7"), None),
    (undefined("_ZdlPvm@CXXABI_1.3.9 (9)"), "_ZdlPvm@CXXABI_1.3.9: version newer than CXXABI_1.3.7"),
    (undefined("_Unwind_Resume@GCC_3.0"), None),
    (undefined("x@GCC_4.8.0"), None),
    (undefined("x@GCC_7.0.0"), "x@GCC_7.0.0: version newer than GCC_4.8.0"),
    (undefined("_dl_x@GLIBC_PRIVATE"), "_dl_x@GLIBC_PRIVATE: version outside the policy"),
    (undefined("x@CXXABI_TM_1"), "x@CXXABI_TM_1: version outside the policy"),
    (undefined("PyTuple_SetItem"), None),
    (undefined("_Py_TrueStruct"), None),
    (undefined("__gmon_start__", "WEAK"), None),
    (undefined("__wrap_stat"), "__wrap_stat: needed from no library"),
    (defined("_ZN5shell4wordB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEES3_"),
     "_ZN5shell4wordB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEES3_: exported"),
    (defined("_ZNSt6vectorIiSaIiEE9push_backEOi", "WEAK"), "_ZNSt6vectorIiSaIiEE9push_backEOi: exported"),
    (defined("helper", "LOCAL"), None),
]


class CheckSymbols(unittest.TestCase):

    def test_each_symbol(self):
        for line, offence in SYMBOLS:
            with self.subTest(line.split()[-1]):
                found = checker.offences(HEADER + line + ENTRY, DYNAMIC)
                self.assertEqual(found, [offence] if offence else [])

    def test_all_offences_named_at_once(self):
        text = HEADER + "".join(line for line, _ in SYMBOLS) + ENTRY
        self.assertEqual(sorted(checker.offences(text, DYNAMIC)),
                         sorted(offence for _, offence in SYMBOLS if offence))

    def test_entry_point_missing(self):
        self.assertEqual(checker.offences(HEADER + undefined("PyTuple_SetItem"), DYNAMIC),
                         ["PyInit_agent: not exported"])

    def test_needed_libraries(self):
        cases = [
            ("libm.so.6", None),
            ("libgcc_s.so.1", None),
            ("ld-linux-x86-64.so.2", None),
            ("libpython3.9.so.1.0", "libpython3.9.so.1.0: needed library outside the policy"),
            ("libssl.so.3", "libssl.so.3: needed library outside the policy"),
        ]
        for library, offence in cases:
            with self.subTest(library):
                dynamic = DYNAMIC + " 0x0000000000000001 (NEEDED)             Shared library: [%s]\n" % library
                self.assertEqual(checker.offences(HEADER + ENTRY, dynamic), [offence] if offence else [])



class CommandLine(unittest.TestCase):

    def test_usage_and_files_it_cannot_check(self):
        tmp = support.temp_dir(self)
        text = os.path.join(tmp, "agent.abi3.so")
        with open(text, "w") as out:
            out.write("not a shared object\n")
        # arguments, status, what the one line (or the usage's first) says, on which stream
        cases = [
            (["--help"], 0, r"^usage: check-symbols FILE\n\n(.*\n)*.*manylinux2014", "stdout"),
            (["-h"], 0, r"^usage: check-symbols FILE\n\n", "stdout"),
            ([], 2, r"^usage: check-symbols FILE\n\Z", "stderr"),
            (["a", "b"], 2, r"^usage: check-symbols FILE\n\Z", "stderr"),
            (["--verbose"], 2, r"^usage: check-symbols FILE\n\Z", "stderr"),
            ([os.path.join(tmp, "missing.so")], 2, r"^check-symbols: \S+missing.so: No such file or directory\n\Z",
             "stderr"),
            ([tmp], 2, r"^check-symbols: \S+: Is a directory\n\Z", "stderr"),
            ([text], 2, r"^check-symbols: \S+agent.abi3.so: not an ELF file\n\Z", "stderr"),
        ]
        for argv, status, shown, stream in cases:
            with self.subTest(argv=argv):
                done = subprocess.run([sys.executable, os.path.join(support.REPO, "tools", "check-symbols")] + argv,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                                      timeout=60)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertRegex(getattr(done, stream), shown)
                self.assertEqual(getattr(done, "stderr" if stream == "stdout" else "stdout"), "")


if __name__ == "__main__":
    unittest.main()
