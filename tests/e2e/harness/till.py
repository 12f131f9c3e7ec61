"""What a till sends, and waiting on the program with a deadline."""

import time


def invoice(label="Ђ", amount=120.0, **overrides):
    """A one-item normal sale paid in cash."""
    body = {
        "invoiceType": "Normal", "transactionType": "Sale",
        "payment": [{"amount": amount, "paymentType": "Cash"}],
        "items": [{"name": "Хлеб", "quantity": 1, "labels": [label], "unitPrice": amount,
                   "totalAmount": amount}],
    }
    body.update(overrides)
    return body


def poll(fn, predicate, what, timeout=45):
    """fn() until predicate holds for its value; fails with the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if predicate(value):
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s; last: %r" % (what, value))
        time.sleep(0.05)
