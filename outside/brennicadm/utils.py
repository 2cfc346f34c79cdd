"""Console helpers of the administration tool."""

import sys

_CHOICES = ("yes", "no")


def take_choice_input(msg, validation_msg):
    """Show `msg`, then ask `validation_msg` until the answer is yes or no (any letter case).

    Returns the answer as typed, without its line end; "" when the input ends first.
    """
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
