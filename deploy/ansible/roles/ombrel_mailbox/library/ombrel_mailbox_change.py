#!/usr/bin/python3
# -*- coding: utf-8 -*-
"""Reports what an install changed (or would change) on a host.

The front end does the work; this module only compares two status replies of
``ombrel-mailbox-install --status`` so that ``changed``, ``--check`` and
``--diff`` describe the host's state rather than whether a command ran.
"""

from __future__ import annotations

DOCUMENTATION = r"""
---
module: ombrel_mailbox_change
short_description: Compare the mailbox add-on's state before and after an install
description:
  - Takes the C(--status) reply read before an install and the one read after it, and reports
    C(changed) when the installed release, its core or its skill hosts differ.
  - In check mode, with no reply after, it predicts the state the install would leave.
  - Changes nothing on the host.
options:
  before:
    description: The C(--status) reply before the install.
    type: dict
    required: true
  after:
    description: The C(--status) reply after the install; omitted in check mode.
    type: dict
  wanted_version:
    description: The version the host must be at; empty when any release will do.
    type: str
    default: ""
  wanted_skills:
    description: The skill hosts the install writes.
    type: list
    elements: str
    default: []
  reasons:
    description: Why the install runs, one sentence each.
    type: list
    elements: str
    default: []
author: Ombrel VM Manager mailbox team
"""

RETURN = r"""
msg:
  description: What changed, or in check mode what would change, and why.
  type: str
  returned: always
state:
  description: The state compared (installed, version, core_answered, skills).
  type: dict
  returned: always
"""

from ansible.module_utils.basic import AnsibleModule

OFFERED = "(the version the distribution service offers)"


def summary(reply):
    skills = sorted(
        s.get("host", "")
        for s in (reply.get("skills") or [])
        if isinstance(s, dict) and s.get("installed")
    )
    return {
        "installed": bool(reply.get("installed")),
        "version": reply.get("version"),
        "core_answered": bool(reply.get("core_answered")),
        "skills": skills,
    }


def predicted(before, wanted_version, wanted_skills):
    return {
        "installed": True,
        "version": wanted_version or (before["version"] if before["installed"] else OFFERED),
        "core_answered": True,
        "skills": sorted(set(before["skills"]) | set(wanted_skills)),
    }


def as_text(state):
    lines = [
        "installed: %s" % ("yes" if state["installed"] else "no"),
        "version: %s" % (state["version"] or "none"),
        "core answers: %s" % ("yes" if state["core_answered"] else "no"),
        "skills: %s" % (", ".join(state["skills"]) or "none"),
    ]
    return "\n".join(lines) + "\n"


def main():
    module = AnsibleModule(
        argument_spec={
            "before": {"type": "dict", "required": True},
            "after": {"type": "dict"},
            "wanted_version": {"type": "str", "default": ""},
            "wanted_skills": {"type": "list", "elements": "str", "default": []},
            "reasons": {"type": "list", "elements": "str", "default": []},
        },
        supports_check_mode=True,
    )
    p = module.params
    before = summary(p["before"])
    if p["after"] is not None:
        after = summary(p["after"])
    elif module.check_mode:
        after = predicted(before, p["wanted_version"], p["wanted_skills"])
    else:
        module.fail_json(msg="after is required outside check mode")
    changed = before != after
    why = "; ".join(p["reasons"])
    if not changed:
        msg = "no change" + (": " + why if why else "")
    elif module.check_mode and p["after"] is None:
        msg = "would change: " + (why or "install")
    else:
        msg = "changed: " + (why or "install")
    module.exit_json(
        changed=changed,
        msg=msg,
        state=after,
        diff={
            "before": as_text(before),
            "after": as_text(after),
            "before_header": "mailbox add-on",
            "after_header": "mailbox add-on",
        },
    )


if __name__ == "__main__":
    main()
