-- audit_events partitioned by range of time_created, for years of events: pg_partman makes
-- partitions ahead of time and drops those older than the retention, so old events go a
-- partition at a time instead of by DELETE. The service stores into it as into the table of
-- schema.sql (same columns, same event key, same read positions, which schema.sql makes:
-- this file includes it). Run it once, as a superuser (it creates the extension), with psql
-- from the directory that holds schema.sql, instead of schema.sql:
--
--   psql -v ON_ERROR_STOP=1 -c "SET svm_audit.partition_interval = 'daily'" \
--        -c "SET svm_audit.retention = '400 days'" -f sql/partitioned.sql
--
-- The settings (each optional, defaults below):
--   svm_audit.partition_interval  'daily' or 'monthly' (any interval pg_partman takes);
--                                 fixed once the table is made
--   svm_audit.retention           how long events are kept, as an interval ('400 days',
--                                 '2 years'), or 'none' to keep them for ever, however old;
--                                 taken again at every run
--   svm_audit.premake             how many partitions are made ahead of today
--   svm_audit.first_partition     the time the first partition begins at (default: the
--                                 retention back from today; for a table moved over, the
--                                 oldest event to keep)
-- Safe to run again. Maintenance (making partitions ahead, dropping old ones) is
-- pg_partman's, run by CALL audit_events_maintenance() (below): see "Keeping years of events"
-- in README.md.

SET client_min_messages = warning;

CREATE SCHEMA IF NOT EXISTS partman;
CREATE EXTENSION IF NOT EXISTS pg_partman SCHEMA partman;

DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_class
              WHERE oid = to_regclass('audit_events') AND relkind <> 'p') THEN
    RAISE EXCEPTION 'audit_events exists and is not partitioned'
      USING HINT = 'Move it over first: see "Keeping years of events" in README.md.';
  END IF;
END
$$;

-- The columns of schema.sql's table, in its order. No primary key on id: a partitioned
-- table's keys must hold time_created, and the event key below is the row's identity (id
-- still comes from its sequence, so it is unique all the same).
CREATE TABLE IF NOT EXISTS audit_events (
    id bigserial,
    auditlog_svm text,
    event_id text,
    event_name text,
    version text,
    source text,
    level text,
    opcode text,
    keywords text,
    result text,
    time_created timestamptz NOT NULL,
    correlation text,
    channel text,
    computer text,
    computer_uuid text,
    security text,
    subject_ip text,
    subject_user_sid text,
    subject_domain_name text,
    subject_user_name text,
    subject_port text,
    object_server text,
    object_type text,
    handle_id text,
    object_name text,
    access_list text,
    access_mask text,
    desired_access text,
    attributes text,
    information_set text,
    information_requested text,
    old_sd text,
    new_sd text,
    ip_address text,
    ip_port text,
    target_user_sid text,
    target_username text,
    target_domain_name text,
    authentication_package_name text,
    logon_type text,
    status text,
    failure_reason text,
    failure_reason_string text,
    event_key bytea
) PARTITION BY RANGE (time_created);

-- The event key, its unique index, the watermark's indexes and the read positions: the same
-- statements as for the plain table (each skipped when its object exists).
\ir schema.sql

SET client_min_messages = warning;

-- The partitions. The first ones reach back over the whole retention, so that an event the
-- retention keeps finds its partition at once (a late archive, a node back after weeks). An
-- older one that it keeps all the same (none, or a retention widened since) waits in the
-- default partition until maintenance makes its own.
DO $$
DECLARE
  every text := coalesce(nullif(current_setting('svm_audit.partition_interval', true), ''),
                         'daily');
  keep text := coalesce(nullif(current_setting('svm_audit.retention', true), ''), '400 days');
  ahead int := coalesce(nullif(current_setting('svm_audit.premake', true), ''), '4')::int;
  parent text := (SELECT n.nspname || '.' || c.relname
                    FROM pg_catalog.pg_class c
                    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
                   WHERE c.oid = to_regclass('audit_events'));
  first_day timestamptz;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM partman.part_config WHERE parent_table = parent) THEN
    first_day := coalesce(
        nullif(current_setting('svm_audit.first_partition', true), '')::timestamptz,
        date_trunc('day', now() - CASE WHEN keep = 'none' THEN interval '1 day'
                                       ELSE keep::interval END));
    PERFORM partman.create_parent(
        p_parent_table => parent,
        p_control => 'time_created',
        p_type => 'native',
        p_interval => every,
        p_premake => ahead,
        p_start_partition => first_day::text,
        p_jobmon => false);
  END IF;
  -- Partitions are made ahead of the clock, not of the newest event (an event dated years
  -- ahead, kept in the default partition, must not make maintenance create years of
  -- partitions), and dropped whole.
  UPDATE partman.part_config
     SET retention = CASE WHEN keep = 'none' THEN NULL ELSE keep END,
         retention_keep_table = false,
         infinite_time_partitions = true,
         ignore_default_data = true,
         -- Left out of a plain run_maintenance() (pg_partman's background worker): it is
         -- audit_events_maintenance()'s, which moves the default partition's rows first.
         automatic_maintenance = 'off',
         premake = ahead
   WHERE parent_table = parent;
END
$$;

-- The earliest time that the retention of the partitioned table `parent` keeps (now less the
-- retention of pg_partman's configuration), or NULL when it keeps every event. The service
-- asks it too, to leave out at once the rest of a batch that met an expired event. It reads
-- partman.part_config with the rights of whoever ran this script, so that the service's
-- role needs no rights on the schema partman.
CREATE OR REPLACE FUNCTION audit_events_kept_from(parent regclass) RETURNS timestamptz
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp
RETURN (SELECT now() - p.retention::interval
          FROM partman.part_config p
         WHERE p.parent_table = (SELECT n.nspname || '.' || c.relname
                                   FROM pg_catalog.pg_class c
                                   JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
                                  WHERE c.oid = parent));

-- An event that no partition holds lands in the default partition. One older than what the
-- retention keeps is refused instead, with its own error code, which the service counts and
-- reports as such: kept there, it would outlive the retention. Any other (older than every
-- partition but within the retention, or with none; later than the newest partition; in a
-- day that has no partition) is kept, and audit_events_maintenance() below moves it into a
-- partition of its own.
CREATE OR REPLACE FUNCTION audit_events_refuse_expired() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  kept_from timestamptz := audit_events_kept_from(
      (SELECT inhparent FROM pg_catalog.pg_inherits WHERE inhrelid = TG_RELID));
BEGIN
  IF kept_from IS NOT NULL AND NEW.time_created < kept_from THEN
    RAISE EXCEPTION 'no partition of audit_events holds % (the retention keeps events from % on)',
                    NEW.time_created, kept_from
      USING ERRCODE = '23R01', HINT = 'The retention of the table has dropped that range.';
  END IF;
  RETURN NEW;
END
$$;

-- pg_partman's maintenance, made safe for the rows of the default partition: run this
-- instead of partman.run_maintenance() (pg_cron, cron or a systemd timer: "Keeping years of
-- events" in README.md). pg_partman cannot make a partition whose range the default
-- partition holds rows of ("updated partition constraint for default partition would be
-- violated"), so an event of a clock far ahead would stop every later run, retention
-- included. Before pg_partman makes and drops partitions, this
-- - deletes the rows of the default partition that the retention no longer keeps (events
--   that waited there while maintenance did not run);
-- - moves every other row of the default partition that is older than the newest partition
--   that maintenance will make into a partition made for it (partman.partition_data_time):
--   events older than every partition (retention none, or widened) get their partitions
--   backwards, one per interval that holds events; for a later one, the partitions between
--   the newest and its own are made first (empty), so that none is left out ahead of it.
-- Rows further ahead stay in the default partition, stored and found by every question,
-- until maintenance reaches their time: a partition made years ahead would leave the years
-- between to the default partition.
CREATE OR REPLACE PROCEDURE audit_events_maintenance()
LANGUAGE plpgsql AS $$
DECLARE
  parent text := (SELECT n.nspname || '.' || c.relname
                    FROM pg_catalog.pg_class c
                    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
                   WHERE c.oid = to_regclass('audit_events'));
  config partman.part_config;
  every interval;
  fallback regclass;
  horizon timestamptz;
  earliest timestamptz;
  newest timestamptz;
  own timestamptz;
BEGIN
  -- partition_data_time tells of its work table at every call.
  PERFORM pg_catalog.set_config('client_min_messages', 'warning', true);
  SELECT * INTO config FROM partman.part_config WHERE parent_table = parent;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'audit_events is not partitioned by pg_partman'
      USING HINT = 'Load sql/partitioned.sql first.';
  END IF;
  every := config.partition_interval::interval;
  SELECT c.oid INTO fallback
    FROM pg_catalog.pg_inherits i
    JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid
   WHERE i.inhparent = parent::regclass
     AND pg_catalog.pg_get_expr(c.relpartbound, c.oid) = 'DEFAULT';
  IF fallback IS NOT NULL THEN
    IF config.retention IS NOT NULL THEN
      EXECUTE format('DELETE FROM %s WHERE time_created < $1', fallback)
        USING now() - config.retention::interval;
    END IF;
    -- Past the end of the partition that maintenance makes last (it rounds to whole intervals).
    horizon := now() + every * (config.premake + 2);
    LOOP
      EXECUTE format('SELECT min(time_created) FROM %s', fallback) INTO earliest;
      EXIT WHEN earliest IS NULL OR earliest >= horizon;
      SELECT max(i.child_start_time) INTO newest
        FROM partman.show_partitions(parent) p,
             LATERAL partman.show_partition_info(p.partition_schemaname || '.'
                                                 || p.partition_tablename, NULL, parent) i;
      own := (partman.show_partition_name(parent, earliest::text)).suffix_timestamp;
      IF newest IS NOT NULL AND own > newest + every THEN
        PERFORM partman.create_partition_time(
            parent, ARRAY(SELECT generate_series(newest + every, own - every, every)), false);
      END IF;
      PERFORM partman.partition_data_time(parent, p_batch_count => 1, p_analyze => false);
    END LOOP;
  END IF;
  PERFORM partman.run_maintenance(parent, p_jobmon => false);
END
$$;

DO $$
DECLARE
  fallback regclass := (SELECT c.oid
                          FROM pg_catalog.pg_inherits i
                          JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid
                         WHERE i.inhparent = to_regclass('audit_events')
                           AND pg_catalog.pg_get_expr(c.relpartbound, c.oid) = 'DEFAULT');
BEGIN
  IF fallback IS NOT NULL AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger
                                           WHERE tgrelid = fallback
                                             AND tgname = 'audit_events_retention') THEN
    EXECUTE format('CREATE TRIGGER audit_events_retention BEFORE INSERT ON %s'
                   ' FOR EACH ROW EXECUTE FUNCTION audit_events_refuse_expired()', fallback);
  END IF;
END
$$;

-- The view and the indexes of the auditor's questions.
\ir questions.sql
