"""Bad input: every parameter of every callable given a value of the wrong kind, with the other
parameters and all outside names as on the callable's main path. Each run must end normally or with
an ordinary exception, never crash, and leave the configuration files whole; a text parameter given
a str subclass must behave exactly as given the text itself."""

from tests.python import support

import inspect
import unittest

from tests.python.test_robustness import (MAIN_PATHS, Duck, Injected, child_case, child_report, clean_error,
                                          execute, run_walk)

assert support.agent


class Text(str):
    """A text of another type than str."""


class RaisingBool:
    def __bool__(self):
        raise Injected("__bool__")


class RaisingEq:
    def __eq__(self, other):
        raise Injected("__eq__")

    __ne__ = __eq__
    __hash__ = object.__hash__


class RaisingKeys(dict):
    """A non-empty mapping whose keys() raises."""

    def keys(self):
        raise Injected("keys")


class RaisingAttributes:
    def __getattribute__(self, name):
        raise Injected(name)


class PathLike:
    """A path object (os.PathLike) standing for `path`, which need not be text."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def text_of(main, suffix):
    return (main if isinstance(main, str) else "text") + suffix


# (what, value made from the parameter's main-path value)
BAD_VALUES = (
    ("None", lambda main: None),
    ("an int", lambda main: 7),
    ("bytes", lambda main: b"bytes"),
    ("a str subclass", lambda main: Text(main) if isinstance(main, str) else Text("text")),
    ("a dict", lambda main: {"agent": {"customer_key": "k"}, "postgresql": {"password": "p"}}),
    ("__bool__ raises", lambda main: RaisingBool()),
    ("__eq__ raises", lambda main: RaisingEq()),
    ("keys raises", lambda main: RaisingKeys(agent={}, postgresql={"password": "p"})),
    ("every attribute read raises", lambda main: RaisingAttributes()),
    ("a duck", lambda main: Duck()),
    ("a path object", lambda main: PathLike(main if isinstance(main, (str, bytes)) else "text")),
    ("a path object for an int", lambda main: PathLike(7)),
    ("a NUL character", lambda main: text_of(main, "\0x")),
    ("a lone surrogate", lambda main: text_of(main, "\udcff")),
)


def full_arguments(target, args):
    """The call's positional arguments with the defaults filled in."""
    bound = inspect.signature(target).bind(*args)
    bound.apply_defaults()
    return list(bound.arguments.values())


def walk_bad_input():
    for scenario in MAIN_PATHS:
        if not child_case(scenario, None):
            continue
        base = execute(scenario)
        parameters = list(inspect.signature(scenario.target).parameters)
        for index, parameter in enumerate(parameters):
            for what, make in BAD_VALUES:
                case = "%s=%s" % (parameter, what)
                if not child_case(scenario, case):
                    continue
                main = []

                def vary(args, index=index, make=make, main=main):
                    args = full_arguments(scenario.target, args)
                    main.append(args[index])
                    args[index] = make(args[index])
                    return args

                out = execute(scenario, vary=vary)
                for problem in out.file_problems + [clean_error(out.error)]:
                    if problem:
                        child_report(scenario, case, problem)
                if what == "a str subclass" and type(main[0]) is str and (out.error or out.labels != base.labels):
                    child_report(scenario, case, "a str subclass changed the outcome: %s after %s, not %s"
                                 % (repr(out.error) if out.error else "no error", out.labels, base.labels))


class BadInput(unittest.TestCase):
    def test_every_parameter_of_every_callable_given_bad_values(self):
        run_walk(self, __name__, "walk_bad_input")


if __name__ == "__main__":
    unittest.main()
