"""Console helpers of the administration tool."""

import sys

_CHOICES = ("yes", "no")
# True while the operator is asked (and after, when the asking was interrupted): nothing was changed.
asking = False


def take_choice_input(msg, validation_msg):
    """Show `msg`, then ask `validation_msg` until the answer is yes or no (any letter case).

    Returns the answer as typed, without its line end; "" when the input ends first.
    """
    global asking
    asking = True
    answer = _ask(msg, validation_msg)
    asking = False
    return answer


def _ask(msg, validation_msg):
    print(msg)
    while True:
        try:
            answer = input(validation_msg + " ")
        except EOFError:
            print()
            return ""
        if not sys.stdin.isatty():
            print(answer)  # what a terminal would have echoed
        if answer.lower() in _CHOICES:
            return answer
        print("Please answer yes or no.")
